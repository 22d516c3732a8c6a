#pragma once
// One persistent HTTP/1.1 connection to a build server, for JSON POSTs, on a
// plain socket: every byte of an answer is read here, so none is taken
// beyond the caps (a peer may send headers or a body without end).
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvor::http {

// A base address "http://host[:port][/prefix]", trailing "/" dropped.
struct Endpoint {
  std::string url;     // normalised text, used in messages
  std::string host;
  int port = 80;
  std::string prefix;  // prepended to every route path
};
// Throws std::invalid_argument for anything that is not such an address.
Endpoint parse_base_url(std::string_view url);

// A request that got no usable answer. `kind` says which Python family it
// belongs to: ConnectionError (Connect, Broken) or TimeoutError.
struct TransportError : std::runtime_error {
  enum class Kind { Connect, Broken, Timeout };
  TransportError(Kind k, const std::string& message) : std::runtime_error(message), kind(k) {}
  Kind kind;
};

// The request was abandoned because stop() was called.
struct Stopped : std::runtime_error {
  Stopped() : std::runtime_error("request stopped") {}
};

// The longest answer body read; no answer of the protocol comes near it.
inline constexpr size_t kMaxAnswer = size_t(1) << 20;

// status 0: no usable answer (one longer than kMaxAnswer); `body` says why.
struct Answer {
  int status = 0;
  std::string body;
};

// Time limits. `read` bounds the wait for an answer; zero means no limit
// (the build request is answered only after the remote build).
struct Limits {
  std::chrono::seconds connect{30};
  std::chrono::seconds read{300};
};

class Connection {
 public:
  explicit Connection(const Endpoint& ep);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // POSTs `body` (JSON) to prefix + `path`. The buffer is lent to the request
  // and handed back unchanged, so its capacity is reused from call to call.
  // A request that got no answer on a connection kept alive from an earlier
  // request (the server may have closed it meanwhile) is sent once more on
  // a fresh connection. Throws TransportError, or Stopped after stop().
  Answer post(std::string_view path, std::string& body, const Limits& limits);

  // From any thread: makes a running post() end soon with Stopped.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvor::http
