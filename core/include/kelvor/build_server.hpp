#pragma once
// The remote build server's HTTP side: accepts connections, reads requests
// and hands each to kelvor::server::Routes.
#include <memory>
#include <string>

#include "kelvor/build_routes.hpp"

namespace kelvor::server {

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
