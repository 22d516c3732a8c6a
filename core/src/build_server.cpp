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
#include <shared_mutex>

#include "kelvor/base64.hpp"
#include "kelvor/os_error.hpp"
#include "kelvor/token.hpp"
#include "kelvor/upload_store.hpp"

namespace kelvor::server {
namespace {

namespace od = simdjson::ondemand;

constexpr const char* kJson = "application/json";
constexpr const char* kChunkPath = "/kelvor_build/fastapi/chunk";
constexpr const char* kMergePath = "/kelvor_build/fastapi/merge";
constexpr const char* kBuildPath = "/kelvor_build/fastapi/build";

struct TooLarge : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct BodyUnread : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Per worker thread, reused from request to request: megabyte buffers
// allocated afresh for every chunk cost page faults.
struct Scratch {
  std::string body;
  std::string plain;
  std::string chunk;
  od::parser parser;
};
thread_local Scratch scratch;

// Whether the current worker thread's connection must be closed after the
// answer because its request body was left unread.
thread_local bool t_close = false;

void ensure_padding(std::string& s) {
  if (s.capacity() < s.size() + simdjson::SIMDJSON_PADDING) s.reserve(s.size() + simdjson::SIMDJSON_PADDING);
}

simdjson::padded_string_view padded(const std::string& s) {
  return simdjson::padded_string_view(s.data(), s.size(), s.capacity());
}

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A string member as a view into the document itself when it holds no
// escapes (tokens and base64 never do), so megabyte strings are not copied.
std::string_view string_in_place(od::value v) {
  if (v.type() != od::json_type::string) throw simdjson::simdjson_error(simdjson::INCORRECT_TYPE);
  std::string_view raw = trim_right(v.raw_json_token());
  if (raw.size() >= 2 && raw.find('\\') == std::string_view::npos) return raw.substr(1, raw.size() - 2);
  return v.get_string();
}

// Any member's JSON text as sent.
std::string_view raw_value(od::value v) {
  switch (v.type()) {
    case od::json_type::object: return od::object(v.get_object()).raw_json();
    case od::json_type::array: return od::array(v.get_array()).raw_json();
    default: return trim_right(v.raw_json_token());
  }
}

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

const char* reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
  }
  return "Error";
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

void set_json(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), kJson);
}

void set_detail(httplib::Response& res, int status, std::string_view detail) {
  std::string body = "{\"detail\":\"";
  for (char c : detail) {
    if (c == '"' || c == '\\') body.push_back('\\');
    if (static_cast<unsigned char>(c) >= 0x20) body.push_back(c);
  }
  body += "\"}";
  set_json(res, status, std::move(body));
}

void close_after_answer(httplib::Response& res) {
  t_close = true;
  res.set_header("Connection", "close");
}

}  // namespace

struct BuildServer::Impl : httplib::Server {
  kelvor::server::Options opts;
  // Chunks and merges share the disk; a build has it to itself, so it never
  // sees a half-written upload and no upload lands while it compiles.
  std::shared_mutex disk;

  explicit Impl(kelvor::server::Options o) : opts(std::move(o)) {}

  // The whole body into the thread's buffer, refusing oversized ones before
  // reading them (by their announced length, or as soon as they pass it).
  std::string& read_body(const httplib::Request& req, const httplib::ContentReader& reader) {
    std::string& body = scratch.body;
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
    ensure_padding(body);
    return body;
  }

  // The envelope's token, opened into the thread's plaintext buffer, then
  // parsed as the payload object.
  od::object open_payload(const std::string& body, od::document& doc) {
    std::string& plain = scratch.plain;
    {
      od::document envelope = scratch.parser.iterate(padded(body));
      std::string_view token = string_in_place(envelope.get_object()["data"]);
      plain.reserve(token.size() / 4 * 3 + simdjson::SIMDJSON_PADDING);
      token::open_into(token, opts.key, plain);
    }
    ensure_padding(plain);
    doc = scratch.parser.iterate(padded(plain)).value();
    return doc.get_object();
  }

  void chunk(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    const std::string& body = read_body(req, reader);
    od::document doc;
    od::object payload = open_payload(body, doc);
    std::string_view pack_name = payload["pack_name"].get_string();
    std::string_view dir_path = payload["dir_path"].get_string();
    std::string_view file_id = payload["file_id"].get_string();
    int64_t offset = payload["offset"].get_int64();
    std::string_view encoded = string_in_place(payload["chunk"]);
    std::string dir = upload::folder(opts.work_root, pack_name, dir_path);
    upload::check_file_id(file_id);
    std::string& data = scratch.chunk;
    data.clear();
    base64::decode_append(encoded, data);
    {
      std::shared_lock lock(disk);
      upload::write_chunk(dir, file_id, offset, data);
    }
    std::string_view total = trim_right(raw_value(payload["total"]));
    std::string out = "{\"status\":\"ok\",\"received\":\"";
    out.append(file_id);
    out += "\",\"total\":";
    out.append(total);
    out += "}";
    set_json(res, 200, std::move(out));
  }

  void merge(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    const std::string& body = read_body(req, reader);
    od::document doc;
    od::object payload = open_payload(body, doc);
    std::string_view pack_name = payload["pack_name"].get_string();
    std::string_view dir_path = payload["dir_path"].get_string();
    std::string_view file_id = payload["file_id"].get_string();
    std::string_view file_name = payload["file_name"].get_string();
    std::string dir = upload::folder(opts.work_root, pack_name, dir_path);
    {
      std::shared_lock lock(disk);
      upload::merge(dir, file_id, file_name);
    }
    set_json(res, 200, "{\"status\":\"ok\"}");
  }

  void build(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    const std::string& body = read_body(req, reader);
    od::document doc;
    od::object payload = open_payload(body, doc);
    std::string_view pack_name = payload["pack_name"].get_string();
    std::string_view dir_path = payload["dir_path"].get_string();
    std::string config(trim_right(raw_value(payload["config"])));
    std::string dir = upload::folder(opts.work_root, pack_name, dir_path);
    {
      std::unique_lock lock(disk);
      opts.build(dir, config);
    }
    set_json(res, 200, "{\"status\":\"ok\"}");
  }

  // Unknown paths and wrong methods are answered before any body is read.
  HandlerResponse route_check(const httplib::Request& req, httplib::Response& res) {
    t_close = false;
    const std::string& p = req.path;
    bool is_index = p == "/";
    bool is_post = p == kChunkPath || p == kMergePath || p == kBuildPath;
    if (is_index && (req.method == "GET" || req.method == "HEAD")) return HandlerResponse::Unhandled;
    if (is_post && req.method == "POST") return HandlerResponse::Unhandled;
    if (is_index || is_post) {
      set_detail(res, 405, "Method Not Allowed");
      res.set_header("Allow", is_index ? "GET, HEAD" : "POST");
    } else {
      set_detail(res, 404, "Not Found");
    }
    if (has_body(req)) close_after_answer(res);
    return HandlerResponse::Handled;
  }

  void on_exception(const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    try {
      std::rethrow_exception(ep);
    } catch (const upload::BadName& e) {
      set_detail(res, 400, e.what());
    } catch (const TooLarge&) {
      set_detail(res, 413, "Request Entity Too Large");
      close_after_answer(res);
    } catch (const BodyUnread&) {
      set_detail(res, 400, "Bad Request");
      close_after_answer(res);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kelvor build server: %s %s failed: %s\n", req.method.c_str(), req.path.c_str(), e.what());
      res.status = 500;
      res.set_content("Internal Server Error", "text/plain; charset=utf-8");
    } catch (...) {
      std::fprintf(stderr, "kelvor build server: %s %s failed\n", req.method.c_str(), req.path.c_str());
      res.status = 500;
      res.set_content("Internal Server Error", "text/plain; charset=utf-8");
    }
  }

  void install() {
    Get("/", [](const httplib::Request&, httplib::Response& res) {
      set_json(res, 200, "{\"message\":\"build api ready\"}");
    });
    Post(kChunkPath, [this](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& c) {
      chunk(q, r, c);
    });
    Post(kMergePath, [this](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& c) {
      merge(q, r, c);
    });
    Post(kBuildPath, [this](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& c) {
      build(q, r, c);
    });
    set_pre_routing_handler([this](const httplib::Request& q, httplib::Response& r) { return route_check(q, r); });
    set_exception_handler(
        [this](const httplib::Request& q, httplib::Response& r, std::exception_ptr ep) { on_exception(q, r, ep); });
    // Answers the library makes itself (a malformed request line, ...) get a body too.
    set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty()) return HandlerResponse::Unhandled;
      set_detail(res, res.status, reason(res.status));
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
