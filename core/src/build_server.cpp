#include "kelvor/build_server.hpp"

#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <simdjson.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "kelvor/os_error.hpp"

namespace kelvor::server {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Memory a request may need while it is worked on, per byte of body: the
// body, the opened token (3/4 of it), the decoded chunk (9/16) and the JSON
// parser's index over them.
constexpr size_t kMemoryPerBodyByte = 4;
// Per-connection memory of the library: request line, headers and a read
// buffer of half of it. Larger reads mean fewer passes of the loop per body;
// a thousand connections with full buffers still hold only 128 MiB.
constexpr size_t kConnectionMemory = size_t(128) << 10;
// Blocks from this size up are mapped on their own and unmapped when freed.
constexpr size_t kOwnMapping = size_t(4) << 20;
// After this much body memory has been given back, and the server is quiet,
// the allocator returns its free pages to the system.
constexpr size_t kTrimAfter = size_t(8) << 20;

// Sockets whose answer went out while their request body was left unread:
// the FIN is sent and what the client still sends is read and dropped for a
// short while, so that it sees the answer instead of a reset. Each holds a
// duplicate of the connection's socket, which keeps it open after the HTTP
// library has closed its own descriptor.
class Lingerer {
 public:
  Lingerer() : thread_([this] { run(); }) {}
  ~Lingerer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void add(int fd) {
    ::shutdown(fd, SHUT_WR);
    std::lock_guard lock(mu_);
    if (count_ >= kMax) {
      ::close(fd);
      return;
    }
    ++count_;
    pending_.push_back({fd, Clock::now() + std::chrono::seconds(2)});
    cv_.notify_one();
  }

 private:
  struct Entry {
    int fd;
    Clock::time_point deadline;
  };
  static constexpr size_t kMax = 256;

  void run() {
    std::vector<Entry> live;
    std::vector<pollfd> polls;
    char sink[16384];
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (live.empty()) cv_.wait(lock, [&] { return stop_ || !pending_.empty(); });
        if (stop_) break;
        live.insert(live.end(), pending_.begin(), pending_.end());
        pending_.clear();
      }
      polls.clear();
      for (const Entry& e : live) polls.push_back({e.fd, POLLIN, 0});
      ::poll(polls.data(), polls.size(), 100);
      const auto now = Clock::now();
      size_t closed = 0;
      for (size_t i = live.size(); i-- > 0;) {
        bool done = now >= live[i].deadline;
        if (!done && polls[i].revents) {
          ssize_t n = ::recv(live[i].fd, sink, sizeof sink, MSG_DONTWAIT);
          done = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
        }
        if (done) {
          ::close(live[i].fd);
          live.erase(live.begin() + long(i));
          ++closed;
        }
      }
      if (closed) {
        std::lock_guard lock(mu_);
        count_ -= closed;
      }
    }
    for (const Entry& e : live) ::close(e.fd);
    for (const Entry& e : pending_) ::close(e.fd);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> pending_;
  size_t count_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

enum class Phase { Headers, Body, Busy };

// One TCP connection, as the event loop sees it.
struct Conn {
  MHD_Connection* mhd = nullptr;
  int fd = -1;
  Phase phase = Phase::Headers;
  Clock::time_point since;  // start of the current phase
  size_t received = 0;      // body bytes of the current request
  int linger_fd = -1;       // duplicate of fd, for an answer that closes with the body unread
  bool cut = false;         // shut down by a deadline; the library closes it next
};

enum class State { Ready, Waiting, Receiving, Working, Answered };

// One request: its body, its share of the memory budget, its answer.
struct Request {
  MHD_Connection* mhd = nullptr;
  Conn* conn = nullptr;
  Route route = Route::None;
  State state = State::Waiting;
  size_t need = 0;                  // share of the memory budget it asks for
  std::atomic<bool> holds{false};   // whether it holds that share
  std::string body;
  size_t expected = 0;              // announced body length (0: unknown)
  Reply reply;
  const char* allow = nullptr;      // the Allow header of a 405
};

// Memory for bodies, granted whole to one request after another in the
// order they asked; a request that fits nowhere else gets the whole budget
// once it is free. A request admitted has all it needs, so admitted requests
// never wait on each other.
class Budget {
 public:
  explicit Budget(size_t total) : total_(total), free_(total) {}

  // Takes the request's share now (true), or queues it (false); a queued
  // request is resumed by whoever frees enough.
  bool take_or_queue(Request* r) {
    std::lock_guard lock(mu_);
    r->need = std::min(r->need, total_);
    if (r->need == 0 || (waiting_.empty() && r->need <= free_)) {
      free_ -= r->need;
      r->holds = true;
      return true;
    }
    waiting_.push_back(r);
    return false;
  }

  // Frees the request's share; returns the waiting requests it was granted
  // to, for the caller to resume.
  std::vector<Request*> give_back(Request* r) {
    std::vector<Request*> granted;
    std::lock_guard lock(mu_);
    if (!r->holds.exchange(false)) return granted;
    free_ += r->need;
    while (!waiting_.empty() && waiting_.front()->need <= free_) {
      Request* next = waiting_.front();
      waiting_.pop_front();
      free_ -= next->need;
      next->holds = true;
      granted.push_back(next);
    }
    return granted;
  }

  std::deque<Request*> take_waiting() {
    std::lock_guard lock(mu_);
    return std::exchange(waiting_, {});
  }

  size_t waiting() {
    std::lock_guard lock(mu_);
    return waiting_.size();
  }

 private:
  std::mutex mu_;
  const size_t total_;
  size_t free_;
  std::deque<Request*> waiting_;
};

std::optional<uint64_t> header_number(MHD_Connection* c, const char* name) {
  const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
  if (!v) return std::nullopt;
  uint64_t n = 0;
  const char* end = v + std::strlen(v);
  auto [p, ec] = std::from_chars(v, end, n);
  if (ec != std::errc() || p != end) return std::nullopt;
  return n;
}

bool has_body(MHD_Connection* c) {
  auto n = header_number(c, MHD_HTTP_HEADER_CONTENT_LENGTH);
  return (n && *n > 0) || MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
}

// The soft limit on open descriptors bounds the connections the process can hold.
size_t connection_limit(size_t wanted) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur > 128)
    wanted = std::min<size_t>(wanted, rl.rlim_cur - 96);
  return std::max<size_t>(wanted, 1);
}

}  // namespace

struct BuildServer::Impl {
  Options opts;
  Routes routes{opts};
  Budget budget{opts.memory_budget};
  Lingerer lingerer;
  int listen_fd = -1;
  size_t max_connections = connection_limit(opts.max_connections);
  std::atomic<bool> stopping{false};

  // Touched by the event loop thread only.
  std::unordered_set<Conn*> conns;

  // Complete bodies waiting for a worker.
  std::mutex jobs_mu;
  std::condition_variable jobs_cv;
  std::deque<Request*> jobs;
  bool jobs_closed = false;
  std::atomic<size_t> working{0};
  std::atomic<size_t> released{0};                  // body memory freed since the last trim
  std::atomic<Clock::rep> last_done{0};              // when a worker last finished

  // Written by workers when they resume a connection; wakes the event loop.
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

  explicit Impl(Options o) : opts(std::move(o)) {
    if (wake_fd < 0) throw OsError(errno, "eventfd");
  }

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    ::close(wake_fd);
  }

  // ---- answers ----

  void answer(Request* r, const Reply& reply, bool close, const char* allow = nullptr) {
    MHD_Response* resp = MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()),
                                                         MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type);
    if (allow) MHD_add_response_header(resp, MHD_HTTP_HEADER_ALLOW, allow);
    if (close) {
      MHD_add_response_header(resp, MHD_HTTP_HEADER_CONNECTION, "close");
      Conn* k = r->conn;
      if (k && k->linger_fd < 0) k->linger_fd = ::fcntl(k->fd, F_DUPFD_CLOEXEC, 0);
    }
    MHD_queue_response(r->mhd, unsigned(reply.status), resp);
    MHD_destroy_response(resp);
    r->state = State::Answered;
    if (r->conn) r->conn->phase = Phase::Busy;
  }

  void refuse(Request* r, int status, bool close) { answer(r, detail_reply(status, reason(status)), close); }

  // An answer decided from the headers alone. With a body to skip it goes out
  // at once and the connection closes; without one it waits for the library's
  // next call, since an answer queued before that call ends the connection too.
  void answer_early(Request* r, Reply reply, bool body, const char* allow = nullptr) {
    if (body) {
      answer(r, reply, true, allow);
      return;
    }
    r->reply = std::move(reply);
    r->allow = allow;
    r->state = State::Ready;
  }

  // ---- the request's road ----

  MHD_Result begin(MHD_Connection* c, const char* url, const char* method, void** con_cls) {
    auto* r = new Request;
    r->mhd = c;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    r->conn = info ? static_cast<Conn*>(info->socket_context) : nullptr;
    *con_cls = r;
    if (r->conn) {
      r->conn->phase = Phase::Busy;
      r->conn->received = 0;
    }
    const Route route = route_of(url);
    const std::string_view m(method);
    const bool body = has_body(c);
    if (route == Route::Index && (m == "GET" || m == "HEAD")) {
      answer_early(r, routes.index(), body);
      return MHD_YES;
    }
    if (route == Route::None) {
      answer_early(r, detail_reply(404, reason(404)), body);
      return MHD_YES;
    }
    if (m != "POST" || route == Route::Index) {
      answer_early(r, detail_reply(405, reason(405)), body, allowed_methods(route));
      return MHD_YES;
    }
    r->route = route;
    auto length = header_number(c, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length && *length > opts.max_body) {
      refuse(r, 413, true);
      return MHD_YES;
    }
    r->expected = length ? size_t(*length) : 0;
    const bool chunked = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
    const size_t size = chunked ? opts.max_body : length ? size_t(*length) : 0;
    r->need = size ? size * kMemoryPerBodyByte + kConnectionMemory : 0;  // an empty body never waits
    if (budget.take_or_queue(r)) {
      start_receiving(r);
    } else {
      MHD_suspend_connection(c);  // resumed once its share is free
    }
    return MHD_YES;
  }

  void start_receiving(Request* r) {
    r->state = State::Receiving;
    r->body.reserve(r->expected + simdjson::SIMDJSON_PADDING);
    if (r->conn) {
      r->conn->phase = Phase::Body;
      r->conn->since = Clock::now();
    }
  }

  MHD_Result go_on(Request* r, const char* data, size_t* size) {
    if (r->state == State::Ready) {
      answer(r, r->reply, false, r->allow);
      return MHD_YES;
    }
    if (r->state == State::Waiting) {
      if (stopping && !r->holds) {
        refuse(r, 503, true);
        return MHD_YES;
      }
      start_receiving(r);
      if (*size == 0) return MHD_YES;  // the call that resumes it, before any body byte
    }
    if (r->state == State::Receiving) {
      if (*size > 0) {
        const size_t n = *size;
        *size = 0;
        if (r->body.size() + n > opts.max_body) {
          // The library takes no answer in the middle of a body: write it
          // straight to the socket and let the library drop the connection.
          release(r);
          r->state = State::Answered;
          if (r->conn) send_and_close(r->conn, 413);
          return MHD_NO;
        }
        r->body.append(data, n);
        if (r->conn) r->conn->received += n;
        return MHD_YES;
      }
      // The whole body is here: off to a worker, the connection paused meanwhile.
      r->state = State::Working;
      if (r->conn) r->conn->phase = Phase::Busy;
      MHD_suspend_connection(r->mhd);
      working.fetch_add(1);
      {
        std::lock_guard lock(jobs_mu);
        jobs.push_back(r);
      }
      jobs_cv.notify_one();
      return MHD_YES;
    }
    if (r->state == State::Working) {  // resumed by its worker
      answer(r, r->reply, false);
      return MHD_YES;
    }
    *size = 0;
    return MHD_YES;
  }

  void release(Request* r) {
    const size_t held = r->body.capacity();
    std::string().swap(r->body);
    released.fetch_add(held);
    for (Request* next : budget.give_back(r)) resume(next);
  }

  // Resuming from any thread: the library queues it, and the loop is woken
  // to carry it out now rather than at its next timeout.
  void resume(Request* r) {
    MHD_resume_connection(r->mhd);
    const uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  void work() {
    for (;;) {
      Request* r;
      {
        std::unique_lock lock(jobs_mu);
        jobs_cv.wait(lock, [&] { return jobs_closed || !jobs.empty(); });
        if (jobs.empty()) return;
        r = jobs.front();
        jobs.pop_front();
      }
      r->reply = routes.post(r->route, r->body);
      release(r);
      last_done = Clock::now().time_since_epoch().count();
      working.fetch_sub(1);
      resume(r);
    }
  }

  void completed(void** con_cls) {
    auto* r = static_cast<Request*>(*con_cls);
    if (!r) return;
    *con_cls = nullptr;
    if (r->state == State::Receiving) release(r);  // cut off while its body arrived
    if (Conn* k = r->conn) {
      k->phase = Phase::Headers;
      k->since = Clock::now();
      if (k->linger_fd >= 0) {
        lingerer.add(k->linger_fd);
        k->linger_fd = -1;
      }
    }
    delete r;
  }

  void connection(MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* k = new Conn;
      k->mhd = c;
      const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      k->fd = info ? info->connect_fd : -1;
      k->since = Clock::now();
      *socket_context = k;
      conns.insert(k);
      int one = 1;
      ::setsockopt(k->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (conns.size() > max_connections) turn_away(k);
    } else if (auto* k = static_cast<Conn*>(*socket_context)) {
      conns.erase(k);
      if (k->linger_fd >= 0) lingerer.add(k->linger_fd);
      delete k;
      *socket_context = nullptr;
    }
  }

  // An answer written past the library, on a connection that then closes.
  // Only used where nothing else is being sent on it, so it fits the socket
  // buffer at once.
  void send_and_close(Conn* k, int status) {
    const Reply reply = detail_reply(status, reason(status));
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                      "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
    (void)::send(k->fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (k->linger_fd < 0) k->linger_fd = ::fcntl(k->fd, F_DUPFD_CLOEXEC, 0);
  }

  // A connection over the bound gets a short 503 and is closed at once.
  void turn_away(Conn* k) {
    send_and_close(k, 503);
    cut(k);
  }

  // Ends a connection from the event loop: the library sees it closed on its
  // next pass and cleans up.
  void cut(Conn* k) {
    if (k->cut) return;
    k->cut = true;
    ::shutdown(k->fd, SHUT_RD);
  }

  // Header deadlines and the minimum body rate.
  void sweep() {
    const auto now = Clock::now();
    for (Conn* k : conns) {
      const double t = seconds_between(k->since, now);
      if (k->phase == Phase::Headers && t > opts.header_timeout) {
        cut(k);
      } else if (k->phase == Phase::Body && t > opts.header_timeout &&
                 double(k->received) < double(opts.min_body_rate) * (t - opts.header_timeout)) {
        cut(k);
      }
    }
  }

  // Once the server has been quiet for a moment after freeing large bodies,
  // the allocator gives its free pages back to the system; under load they
  // are reused instead.
  void trim_when_quiet(Clock::time_point now) {
    if (released.load() < kTrimAfter || working.load() != 0) return;
    if (seconds_between(Clock::time_point(Clock::duration(last_done.load())), now) < 0.5) return;
    released = 0;
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
  }

  // Requests still waiting for memory when the server stops are answered 503.
  void turn_away_waiting() {
    for (Request* r : budget.take_waiting()) resume(r);
  }

  // ---- library callbacks ----

  static MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                               const char* data, size_t* size, void** con_cls) {
    auto* self = static_cast<Impl*>(cls);
    try {
      if (!*con_cls) return self->begin(c, url, method, con_cls);
      return self->go_on(static_cast<Request*>(*con_cls), data, size);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kelvor build server: %s %s failed: %s\n", method, url, e.what());
      return MHD_NO;  // the library closes the connection
    }
  }

  static void on_completed(void* cls, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
    static_cast<Impl*>(cls)->completed(con_cls);
  }

  static void on_connection(void* cls, MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode code) {
    static_cast<Impl*>(cls)->connection(c, socket_context, code);
  }

  // ---- serving ----

  void serve() {
    if (listen_fd < 0) throw std::logic_error("BuildServer::serve before bind");
    // The library takes connections up to the bound plus a margin; those in
    // the margin are turned away with an answer rather than left waiting.
    const unsigned limit = unsigned(max_connections + 32);
    MHD_Daemon* d = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &on_request, this,
        MHD_OPTION_LISTEN_SOCKET, listen_fd,
        MHD_OPTION_CONNECTION_LIMIT, limit,
        MHD_OPTION_CONNECTION_TIMEOUT, unsigned(std::max(1.0, opts.idle_timeout)),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_NOTIFY_COMPLETED, &on_completed, this,
        MHD_OPTION_NOTIFY_CONNECTION, &on_connection, this,
        MHD_OPTION_END);
    if (!d) throw std::runtime_error("the HTTP server could not start");
    listen_fd = -1;  // the library owns it now

#ifdef __GLIBC__
    // Bodies above a few MiB get their own mappings, given back the moment
    // they are freed. (By default glibc raises this threshold to the largest
    // block freed so far, after which big bodies stay in the per-thread heaps.)
    ::mallopt(M_MMAP_THRESHOLD, int(kOwnMapping));
    // Free space at the top of a heap is kept up to that size too, so that
    // the next chunk body reuses it instead of faulting in fresh pages.
    ::mallopt(M_TRIM_THRESHOLD, int(kOwnMapping));
#endif
    std::vector<std::thread> workers;
    for (size_t i = 0; i < std::max<size_t>(opts.threads, 1); ++i) workers.emplace_back([this] { work(); });

    const MHD_DaemonInfo* info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_EPOLL_FD);
    pollfd polls[2] = {{info ? info->epoll_fd : -1, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    auto last_sweep = Clock::now();
    bool quiet = false;
    Clock::time_point drained{};
    for (;;) {
      int wait_ms = 100;
      MHD_UNSIGNED_LONG_LONG due = 0;
      if (MHD_get_timeout(d, &due) == MHD_YES) wait_ms = int(std::min<MHD_UNSIGNED_LONG_LONG>(due, 100));
      ::poll(polls, 2, wait_ms);
      if (polls[1].revents) {
        uint64_t n;
        (void)!::read(wake_fd, &n, sizeof n);
      }
      MHD_run(d);
      const auto now = Clock::now();
      if (seconds_between(last_sweep, now) >= 0.1) {
        sweep();
        trim_when_quiet(now);
        last_sweep = now;
      }
      if (stopping) {
        if (!quiet) {
          const MHD_socket fd = MHD_quiesce_daemon(d);
          if (fd != MHD_INVALID_SOCKET) ::close(fd);
          quiet = true;
        }
        turn_away_waiting();
        // Done once no request is worked on or waiting, and the answers of
        // the last ones are out (given a second at most).
        if (working.load() == 0 && budget.waiting() == 0) {
          if (drained == Clock::time_point()) drained = now;
          const bool answering = std::any_of(conns.begin(), conns.end(), [](Conn* k) { return k->phase == Phase::Busy; });
          if (!answering || seconds_between(drained, now) > 1) break;
        }
      }
    }
    {
      std::lock_guard lock(jobs_mu);
      jobs_closed = true;
    }
    jobs_cv.notify_all();
    for (auto& t : workers) t.join();
    MHD_stop_daemon(d);
  }
};

BuildServer::BuildServer(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

BuildServer::~BuildServer() = default;

int BuildServer::bind(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const std::string where = host + ":" + service;
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    throw OsError(EADDRNOTAVAIL, where);
  int err = EADDRNOTAVAIL;
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    // Plain SO_REUSEADDR: a restart binds at once, but a second server
    // cannot share the port (SO_REUSEPORT would let it, silently).
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
      err = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) throw OsError(err, where);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int bound = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                               : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  impl_->listen_fd = fd;
  return bound;
}

void BuildServer::serve() { impl_->serve(); }

void BuildServer::stop() { impl_->stopping = true; }

}  // namespace kelvor::server
