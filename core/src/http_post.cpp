#include "kelvor/http_post.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <climits>

namespace kelvor::http {

Endpoint parse_base_url(std::string_view url) {
  auto bad = [&] { return std::invalid_argument("not an http:// server address: '" + std::string(url) + "'"); };
  Endpoint ep;
  std::string_view rest = url;
  constexpr std::string_view scheme = "http://";
  if (rest.size() < scheme.size()) throw bad();
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(rest[i])) != scheme[i]) throw bad();
  rest.remove_prefix(scheme.size());
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) ep.prefix = std::string(rest.substr(slash));
  if (authority.find_first_of("?#@ ") != std::string_view::npos) throw bad();
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {  // [IPv6]:port
    size_t close = authority.find(']');
    if (close == std::string_view::npos) throw bad();
    ep.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw bad();
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    ep.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (ep.host.empty()) throw bad();
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) throw bad();
    ep.port = std::stoi(std::string(port));
    if (ep.port < 1 || ep.port > 65535) throw bad();
  }
  ep.url = "http://" + std::string(rest);
  return ep;
}

namespace {

// TCP keep-alive: a peer that vanished (machine off, network cut) is noticed
// after about two minutes of silence, however long the answer may take.
void keep_alive_options(int sock) {
  int one = 1, idle = 60, interval = 10, count = 6;
  unsigned user_timeout_ms = 120000;  // also bounds data the peer never acknowledges
  ::setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(sock, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

}  // namespace

struct Connection::Impl {
  Endpoint ep;
  httplib::Client client;
  std::atomic<bool> stopped{false};

  explicit Impl(const Endpoint& e) : ep(e), client(e.host, e.port) {
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);  // headers and body go out as separate writes: no Nagle stall
    client.set_write_timeout(300, 0);
    client.set_socket_options(keep_alive_options);
  }
};

Connection::Connection(const Endpoint& ep) : impl_(std::make_unique<Impl>(ep)) {}
Connection::~Connection() = default;

void Connection::stop() {
  impl_->stopped = true;
  impl_->client.stop();
}

Answer Connection::post(std::string_view path, std::string& body, const Limits& limits) {
  auto& cli = impl_->client;
  cli.set_connection_timeout(limits.connect.count(), 0);
  // httplib waits with poll() in int milliseconds: "no limit" is the
  // longest wait it can express, about 24 days.
  const time_t read_sec = limits.read.count() > 0 ? limits.read.count() : INT_MAX / 1000 - 1;
  cli.set_read_timeout(read_sec, 0);

  for (int attempt = 0;; ++attempt) {
    if (impl_->stopped) throw Stopped();
    const bool reused = cli.is_socket_open();
    bool got_head = false;

    httplib::Request req;
    req.method = "POST";
    req.path = impl_->ep.prefix + std::string(path);
    req.headers.emplace("Content-Type", "application/json");
    // The answer's body is read here, up to kMaxAnswer: a peer that sends
    // more (or without end) gets the request abandoned, not the memory.
    std::string answer;
    bool too_large = false;
    req.response_handler = [&](const httplib::Response& head) {
      got_head = true;
      if (head.get_header_value<uint64_t>("Content-Length") > kMaxAnswer) {
        too_large = true;
        return false;
      }
      return true;
    };
    req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
      if (answer.size() + n > kMaxAnswer) {
        too_large = true;
        return false;
      }
      answer.append(data, n);
      return true;
    };
    req.body.swap(body);  // lend the buffer: no copy of a megabyte body
    httplib::Response res;
    httplib::Error err = httplib::Error::Success;
    const auto started = std::chrono::steady_clock::now();
    bool ok = cli.send(req, res, err);
    req.body.swap(body);
    const auto waited = std::chrono::steady_clock::now() - started;

    if (ok) return Answer{res.status, std::move(answer)};
    if (impl_->stopped) throw Stopped();
    if (too_large)
      return Answer{0, "the answer of " + impl_->ep.url + " is larger than " + std::to_string(kMaxAnswer >> 20) +
                           " MiB; the request counts as failed"};

    const bool timed_out = err == httplib::Error::ConnectionTimeout ||
                           (err == httplib::Error::Read && waited >= std::chrono::seconds(read_sec) - std::chrono::seconds(1));
    if (!timed_out && reused && !got_head && attempt == 0 &&
        (err == httplib::Error::Read || err == httplib::Error::Write || err == httplib::Error::Unknown))
      continue;  // the server had closed the kept-alive connection

    if (timed_out)
      throw TransportError(TransportError::Kind::Timeout,
                           "no answer from " + impl_->ep.url + " within the time limit (" + httplib::to_string(err) + ")");
    if (err == httplib::Error::Connection || err == httplib::Error::BindIPAddress)
      throw TransportError(TransportError::Kind::Connect, "cannot connect to " + impl_->ep.url);
    throw TransportError(TransportError::Kind::Broken,
                         "connection to " + impl_->ep.url + " failed: " + httplib::to_string(err));
  }
}

}  // namespace kelvor::http
