#pragma once
// What the build server answers, independent of how the bytes travel: the
// HTTP side hands over a whole request body and writes back the Reply.
// GET "/" and the chunk, merge and build routes; each POST body is an
// envelope {"data": <payload token>}.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kelvor/protocol.hpp"

namespace kelvor::server {

// Runs one build of the upload folder with the configuration's JSON text
// (the payload's "config" member as sent). Throws to fail the request.
using BuildFn = std::function<void(const std::string& folder, std::string_view config_json)>;

struct Options {
  std::string work_root;             // absolute; every upload lies below it
  std::string key;                   // the token key, 16, 24 or 32 bytes
  BuildFn build;
  size_t max_body = protocol::kMaxBody;  // larger bodies are refused with 413 unread

  // Connections. Requests are read by one event loop; only complete bodies
  // reach the worker threads, so idle and slow peers hold no worker.
  size_t threads = 4;                  // workers that open, decode and write bodies (and run builds)
  size_t max_connections = 1000;       // beyond it a new connection is answered 503 and closed
  double header_timeout = 10;          // seconds for a request's headers, from the end of the previous one
  double idle_timeout = 5;             // seconds of silence before a connection is closed
  size_t min_body_rate = size_t(64) << 10;  // bytes/s a body must average once header_timeout has passed
  // Bodies being received or worked on hold this much memory together, at
  // most; a request waits (unread) until its share is free.
  size_t memory_budget = size_t(128) << 20;
  uint64_t max_file_size = protocol::kMaxFileSize;  // a chunk announcing a larger file is refused
  // Part files untouched this long are removed, at start and periodically; zero: never.
  std::chrono::seconds part_max_age{24 * 3600};
};

struct Reply {
  int status = 200;
  std::string body;
  const char* content_type = "application/json";
};

// A JSON answer {"detail": text}, the form of every refusal.
Reply detail_reply(int status, std::string_view text);
// The reason phrase of a status code.
const char* reason(int status);

enum class Route { None, Index, Chunk, Merge, Build };
Route route_of(std::string_view path);
// The methods a route takes, as an Allow header lists them.
const char* allowed_methods(Route route);

class Routes {
 public:
  explicit Routes(const Options& opts);
  ~Routes();
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  Reply index() const;
  // Answers one POST to a chunk, merge or build route with its whole body.
  // `body` may be padded in place (its capacity grown) for the JSON parser.
  // Never throws: a refused request is 400, an incomplete merge 500 with a
  // detail, any other failure 500 (logged).
  Reply post(Route route, std::string& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvor::server
