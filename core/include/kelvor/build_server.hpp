#pragma once
// The remote build server's HTTP side: GET "/" and the chunk, merge and build
// routes, each POST body an envelope {"data": <payload token>}. Chunks and
// merges are handled here; the build itself is handed to a callback.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kelvor::server {

// Runs one build of the upload folder with the configuration's JSON text
// (the payload's "config" member as sent). Throws to fail the request.
using BuildFn = std::function<void(const std::string& folder, std::string_view config_json)>;

struct Options {
  std::string work_root;             // absolute; every upload lies below it
  std::string key;                   // the token key, 16, 24 or 32 bytes
  BuildFn build;
  size_t max_body = size_t(16) << 20;  // larger bodies are refused with 413 unread
  size_t threads = 32;               // each open keep-alive connection holds one
};

class BuildServer {
 public:
  explicit BuildServer(Options opts);
  ~BuildServer();
  BuildServer(const BuildServer&) = delete;
  BuildServer& operator=(const BuildServer&) = delete;

  // Binds and listens; port 0 picks a free one. Returns the port; throws
  // OsError when the address cannot be bound.
  int bind(const std::string& host, int port);
  // Serves until stop(); returns once every connection has been handled.
  void serve();
  // Thread safe; takes effect once serve() is running (call again until it returns).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvor::server
