#include "kelvor/build_server.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "kelvor/os_error.hpp"

namespace kelvor::server {
namespace {

struct TooLarge : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct BodyUnread : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Per worker thread, reused from request to request.
thread_local std::string t_body;

// Whether the current worker thread's connection must be closed after the
// answer because its request body was left unread.
thread_local bool t_close = false;

bool has_body(const httplib::Request& req) {
  return req.get_header_value<uint64_t>("Content-Length") > 0 || req.has_header("Transfer-Encoding");
}

// After an answer to a request whose body was not read: send FIN, throw away
// what the client still sends for a short while (so it sees the answer
// rather than a reset), then let the connection end.
void linger_close(int sock) {
  ::shutdown(sock, SHUT_WR);
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(2);
  char sink[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) break;
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0) break;
    if (::recv(sock, sink, sizeof sink, 0) <= 0) break;
  }
  ::shutdown(sock, SHUT_RD);
}

std::string address_text(const sockaddr_storage& a, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  return text;
}

// The library does not hand its socket to handlers; find the connection
// among the process's descriptors by its two addresses. Only used on the
// rare answers that must close their connection.
int connection_socket(const httplib::Request& req) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || end == e->d_name || fd == ::dirfd(d)) continue;
    struct stat st;
    if (::fstat(int(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(int(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        ::getpeername(int(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
      continue;
    int lport = -1, pport = -1;
    std::string laddr = address_text(local, lport), paddr = address_text(peer, pport);
    if (lport == req.local_port && pport == req.remote_port && laddr == req.local_addr && paddr == req.remote_addr) {
      found = int(fd);
      break;
    }
  }
  ::closedir(d);
  return found;
}

void set_reply(httplib::Response& res, const Reply& r) {
  res.status = r.status;
  res.set_content(r.body, r.content_type);
}

void close_after_answer(httplib::Response& res) {
  t_close = true;
  res.set_header("Connection", "close");
}

}  // namespace

struct BuildServer::Impl : httplib::Server {
  kelvor::server::Options opts;
  Routes routes{opts};

  explicit Impl(kelvor::server::Options o) : opts(std::move(o)) {}

  // The whole body into the thread's buffer, refusing oversized ones before
  // reading them (by their announced length, or as soon as they pass it).
  std::string& read_body(const httplib::Request& req, const httplib::ContentReader& reader) {
    std::string& body = t_body;
    body.clear();
    if (req.has_header("Content-Length")) {
      uint64_t n = req.get_header_value<uint64_t>("Content-Length");
      if (n > opts.max_body) throw TooLarge("request body too large");
      body.reserve(size_t(n) + simdjson::SIMDJSON_PADDING);
    }
    bool too_large = false;
    bool ok = reader([&](const char* data, size_t n) {
      if (body.size() + n > opts.max_body) {
        too_large = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (too_large) throw TooLarge("request body too large");
    if (!ok) throw BodyUnread("request body could not be read");
    return body;
  }

  void post(Route route, const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    set_reply(res, routes.post(route, read_body(req, reader)));
  }

  // Unknown paths and wrong methods are answered before any body is read.
  HandlerResponse route_check(const httplib::Request& req, httplib::Response& res) {
    t_close = false;
    const Route route = route_of(req.path);
    const bool is_post = route == Route::Chunk || route == Route::Merge || route == Route::Build;
    if (route == Route::Index && (req.method == "GET" || req.method == "HEAD")) return HandlerResponse::Unhandled;
    if (is_post && req.method == "POST") return HandlerResponse::Unhandled;
    if (route != Route::None) {
      set_reply(res, detail_reply(405, reason(405)));
      res.set_header("Allow", allowed_methods(route));
    } else {
      set_reply(res, detail_reply(404, reason(404)));
    }
    if (has_body(req)) close_after_answer(res);
    return HandlerResponse::Handled;
  }

  void on_exception(const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    try {
      std::rethrow_exception(ep);
    } catch (const TooLarge&) {
      set_reply(res, detail_reply(413, reason(413)));
      close_after_answer(res);
    } catch (const BodyUnread&) {
      set_reply(res, detail_reply(400, reason(400)));
      close_after_answer(res);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kelvor build server: %s %s failed: %s\n", req.method.c_str(), req.path.c_str(), e.what());
      set_reply(res, Reply{500, "Internal Server Error", "text/plain; charset=utf-8"});
    } catch (...) {
      std::fprintf(stderr, "kelvor build server: %s %s failed\n", req.method.c_str(), req.path.c_str());
      set_reply(res, Reply{500, "Internal Server Error", "text/plain; charset=utf-8"});
    }
  }

  void install() {
    Get(std::string(kIndexPath), [this](const httplib::Request&, httplib::Response& res) { set_reply(res, routes.index()); });
    for (Route route : {Route::Chunk, Route::Merge, Route::Build}) {
      const std::string path(route == Route::Chunk ? kChunkPath : route == Route::Merge ? kMergePath : kBuildPath);
      Post(path, [this, route](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& c) {
        post(route, q, r, c);
      });
    }
    set_pre_routing_handler([this](const httplib::Request& q, httplib::Response& r) { return route_check(q, r); });
    set_exception_handler(
        [this](const httplib::Request& q, httplib::Response& r, std::exception_ptr ep) { on_exception(q, r, ep); });
    // Answers the library makes itself (a malformed request line, ...) get a body too.
    set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty()) return HandlerResponse::Unhandled;
      set_reply(res, detail_reply(res.status, reason(res.status)));
      return HandlerResponse::Handled;
    }));
    // Runs after the answer has been written.
    set_logger([](const httplib::Request& req, const httplib::Response&) {
      if (t_close) {
        int sock = connection_socket(req);
        if (sock >= 0) linger_close(sock);
      }
      t_close = false;
    });
    set_payload_max_length(opts.max_body);
    set_tcp_nodelay(true);
    // The library's default also sets SO_REUSEPORT, which would let a second
    // server share the port silently; plain SO_REUSEADDR only.
    set_socket_options([](socket_t sock) {
      int one = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    });
    // Clients keep their connections for a whole upload.
    set_keep_alive_max_count(100000);
    set_keep_alive_timeout(15);
    size_t threads = opts.threads;
    new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  }
};
BuildServer::BuildServer(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) { impl_->install(); }

BuildServer::~BuildServer() = default;

int BuildServer::bind(const std::string& host, int port) {
  errno = 0;
  int bound = port;
  if (port == 0) {
    bound = impl_->bind_to_any_port(host);
    if (bound < 0) bound = 0;
  } else if (!impl_->bind_to_port(host, port)) {
    bound = 0;
  }
  if (bound <= 0) throw OsError(errno ? errno : EADDRINUSE, host + ":" + std::to_string(port));
  return bound;
}

void BuildServer::serve() { impl_->listen_after_bind(); }

void BuildServer::stop() { impl_->stop(); }

}  // namespace kelvor::server
