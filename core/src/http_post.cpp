#include "kelvor/http_post.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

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
  // Query, fragment, user-info and space characters are refused anywhere in the host part.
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
    // The last colon separates the port; without one the whole authority is the host and ep.port
    // keeps its initial value.
    size_t colon = authority.rfind(':');
    ep.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (ep.host.empty()) throw bad();
  if (!port.empty()) {
    // At most five digits keeps stoi far from overflow; the range 1 to 65535 is checked next.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) throw bad();
    ep.port = std::stoi(std::string(port));
    if (ep.port < 1 || ep.port > 65535) throw bad();
  }
  // url is rebuilt with a lower-case scheme and without trailing slashes, for use in messages.
  ep.url = "http://" + std::string(rest);
  return ep;
}

namespace {

using Clock = std::chrono::steady_clock;

// The answer's status line and headers together; no answer of the protocol
// needs more than a few hundred bytes of them.
constexpr size_t kMaxHead = 64 * 1024;
// Bounds the sending of one whole request, head and body together.
constexpr auto kWriteLimit = std::chrono::seconds(300);
// Waits are cut into slices so that stop() is seen soon.
constexpr int kSliceMs = 200;

// TCP keep-alive: a peer that vanished (machine off, network cut) is noticed
// after about two minutes of silence, however long the answer may take.
void keep_alive_options(int sock) {
  // Probing starts after 60 s of silence and gives up after 6 probes 10 s apart, 60 + 6 × 10 = 120
  // s, the same span as the 120000 ms user timeout.
  int one = 1, idle = 60, interval = 10, count = 6;
  unsigned user_timeout_ms = 120000;  // also bounds data the peer never acknowledges
  ::setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(sock, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
  // Headers and body go out in one write, but answers must not wait for a delayed ACK either.
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Why one attempt failed.
struct Failed {
  // Connect and Timeout become the matching TransportError kinds in post(); Closed on a reused
  // socket before any answer byte allows one retry.
  enum Why { Connect, Timeout, Closed, Error } why;
  std::string what;
  bool answer_started = false;  // some byte of the answer had arrived
};

// The answer is larger than kMaxAnswer (or its head than kMaxHead).
struct TooLarge {};

// ASCII comparison ignoring case, used for header names and values.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Strips spaces and tabs at both ends and a trailing CR, leaving the header name or value.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// stopped is read by every wait and I/O loop; fd is replaced only under fd_mu, which stop() also
// takes; `in` buffers bytes read past the part taken so far.
struct Connection::Impl {
  Endpoint ep;
  std::atomic<bool> stopped{false};
  std::mutex fd_mu;  // stop() shuts the socket down from another thread
  int fd = -1;
  std::string in;    // received bytes not yet taken
  bool started = false;  // of the current answer

  explicit Impl(const Endpoint& e) : ep(e) {}
  ~Impl() { close_socket(); }

  // `in` is cleared too, since buffered bytes belong to the socket being closed.
  void close_socket() {
    std::lock_guard lock(fd_mu);
    if (fd >= 0) ::close(fd);
    fd = -1;
    in.clear();
  }

  // Waits until `fd` is ready for `events` or `deadline` passes (none: no limit).
  void wait(short events, Clock::time_point deadline, bool has_deadline, const char* what) {
    for (;;) {
      // Checked at each slice, so stop() is noticed within kSliceMs.
      if (stopped) throw Stopped();
      int ms = kSliceMs;
      if (has_deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) throw Failed{Failed::Timeout, what, started};
        // With 150 ms left, poll waits 150 ms; with 900 ms left it waits one 200 ms slice and
        // loops.
        ms = int(std::min<long long>(left, kSliceMs));
      }
      pollfd p{fd, events, 0};
      int r = ::poll(&p, 1, ms);
      if (r < 0 && errno != EINTR) throw Failed{Failed::Error, std::strerror(errno), started};
      // Any readiness, including error or hang-up, returns; the caller's next socket call reports
      // what happened. A slice that simply ran out loops.
      if (r > 0) return;
    }
  }

  // Tries each resolved address in turn with a non-blocking connect, all sharing one deadline; a
  // timeout ends the attempts instead of moving on to the next address.
  void connect(std::chrono::seconds limit) {
    close_socket();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(ep.port);
    if (::getaddrinfo(ep.host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
      throw Failed{Failed::Connect, "the host name does not resolve"};
    const auto deadline = Clock::now() + limit;
    Failed last{Failed::Connect, "no address"};
    for (addrinfo* a = found; a; a = a->ai_next) {
      int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
      if (s < 0) continue;
      {
        std::lock_guard lock(fd_mu);
        // fd is set under the lock so that stop() can shut this socket down during the wait below.
        fd = s;
      }
      keep_alive_options(s);
      try {
        if (::connect(s, a->ai_addr, a->ai_addrlen) != 0) {
          if (errno != EINPROGRESS) throw Failed{Failed::Connect, std::strerror(errno)};
          wait(POLLOUT, deadline, true, "connection");
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0) throw Failed{Failed::Connect, std::strerror(err)};
        }
        ::freeaddrinfo(found);
        return;
      } catch (const Failed& f) {
        last = f;
        close_socket();
        if (f.why == Failed::Timeout) break;
      } catch (...) {
        close_socket();
        ::freeaddrinfo(found);
        throw;
      }
    }
    ::freeaddrinfo(found);
    // The last address's failure is reported, or "no address" when no socket could be created.
    throw last;
  }

  // Whether a kept-alive socket is unfit for the next request: closed by the
  // peer meanwhile, failed, or holding stray bytes no request asked for.
  bool peer_closed() {
    // A zero-timeout poll: any readiness (data, end of stream or error) marks the socket as unfit.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }

  // Each sendmsg gathers the unsent rest of head and body into at most two iovecs: with a 100-byte
  // head and 50-byte body, a first write of 120 bytes leaves one iovec for body bytes 20 to 49.
  void send_all(std::string_view head, std::string_view body) {
    const auto deadline = Clock::now() + kWriteLimit;
    size_t done = 0;
    const size_t total = head.size() + body.size();
    while (done < total) {
      iovec iov[2];
      int n = 0;
      if (done < head.size()) iov[n++] = {const_cast<char*>(head.data() + done), head.size() - done};
      size_t in_body = done > head.size() ? done - head.size() : 0;
      if (in_body < body.size()) iov[n++] = {const_cast<char*>(body.data() + in_body), body.size() - in_body};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = size_t(n);
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE.
      ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (w > 0) {
        done += size_t(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        wait(POLLOUT, deadline, true, "write");
        continue;
      }
      // A write that fails after stop() has shut the socket down is reported as Stopped.
      if (stopped) throw Stopped();
      throw Failed{Failed::Closed, std::strerror(errno)};
    }
  }

  // More bytes into `in`; false at the end of the stream.
  bool fill(const http::Limits& limits) {
    // A read limit of zero or less means no deadline; the deadline restarts on each fill, so it
    // bounds silence between received bytes, not the whole answer.
    const bool limited = limits.read.count() > 0;
    const auto deadline = Clock::now() + limits.read;
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        in.append(buf, size_t(n));
        // started marks that the answer has begun, which rules out the retry in post().
        started = true;
        return true;
      }
      if (n == 0) {
        // After stop(), the shutdown makes recv return 0; that is reported as Stopped rather than
        // as the end of the stream.
        if (stopped) throw Stopped();
        return false;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait(POLLIN, deadline, limited, "read");
        continue;
      }
      if (stopped) throw Stopped();
      throw Failed{Failed::Closed, std::strerror(errno), started};
    }
  }

  // One line (without its CRLF) from `in`, reading as needed; at most `max` bytes.
  std::string line(const http::Limits& limits, size_t max) {
    for (;;) {
      size_t eol = in.find('\n');
      if (eol != std::string::npos) {
        std::string l = in.substr(0, eol);
        in.erase(0, eol + 1);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        return l;
      }
      // Checked only while no newline is buffered, so `max` bounds the unterminated bytes held for
      // one line.
      if (in.size() > max) throw TooLarge{};
      if (!fill(limits)) throw Failed{Failed::Closed, "the connection ended inside the answer", started};
    }
  }

  // Appends exactly `n` bytes of the body to `out`.
  void take(size_t n, std::string& out, const http::Limits& limits) {
    while (in.size() < n) {
      out.append(in);
      n -= in.size();
      in.clear();
      if (!fill(limits)) throw Failed{Failed::Closed, "the connection ended inside the answer", started};
    }
    out.append(in, 0, n);
    in.erase(0, n);
  }

  // Reads one answer: status, headers (kMaxHead at most), body (kMaxAnswer at
  // most). Sets `keep` when the connection may carry the next request.
  Answer read_answer(const http::Limits& limits, bool& keep) {
    size_t head_bytes = 0;
    for (;;) {
      std::string status_line = line(limits, kMaxHead);
      // The 2 counts the CRLF removed by line().
      head_bytes += status_line.size() + 2;
      if (status_line.empty()) continue;  // tolerated before a status line
      // "HTTP/1.1 200" is the shortest acceptable status line, 12 characters.
      if (status_line.compare(0, 5, "HTTP/") != 0 || status_line.size() < 12)
        throw Failed{Failed::Error, "not an HTTP answer", true};
      const bool http10 = status_line.compare(0, 8, "HTTP/1.0") == 0;
      // The status code starts at column 9, after "HTTP/1.x ".
      int status = std::atoi(status_line.c_str() + 9);
      if (status < 100 || status > 999) throw Failed{Failed::Error, "not an HTTP status", true};
      // HTTP/1.0 answers close the connection unless a Connection: keep-alive header follows.
      bool chunked = false, close = http10, has_length = false;
      uint64_t length = 0;
      for (;;) {
        // Each header line may use only what is left of the kMaxHead budget.
        std::string h = line(limits, kMaxHead - std::min(head_bytes, kMaxHead));
        head_bytes += h.size() + 2;
        if (head_bytes > kMaxHead) throw TooLarge{};
        if (h.empty()) break;
        size_t colon = h.find(':');
        if (colon == std::string::npos) continue;
        std::string_view name = trim(std::string_view(h).substr(0, colon));
        std::string_view value = trim(std::string_view(h).substr(colon + 1));
        if (ieq(name, "content-length")) {
          // At most 19 digits always fits in uint64_t, so stoull cannot overflow.
          if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string_view::npos)
            throw Failed{Failed::Error, "a bad Content-Length", true};
          uint64_t v = std::stoull(std::string(value));
          // A repeated Content-Length is accepted only with the same value.
          if (has_length && v != length) throw Failed{Failed::Error, "two Content-Lengths", true};
          has_length = true;
          length = v;
        } else if (ieq(name, "transfer-encoding")) {
          // Only the final coding counts: "gzip, chunked" gives true, "chunked, gzip" false.
          chunked = value.size() >= 7 && ieq(value.substr(value.size() - 7), "chunked");
        } else if (ieq(name, "connection")) {
          if (ieq(value, "close")) close = true;
          else if (ieq(value, "keep-alive")) close = false;
        }
      }
      // head_bytes keeps growing across interim answers, so their heads share one kMaxHead budget.
      if (status >= 100 && status < 200) continue;  // an interim answer: the real one follows
      Answer a{status, {}};
      // These statuses never carry a body, whatever Content-Length says.
      if (status == 204 || status == 304) {
        // no body
      } else if (chunked) {
        for (;;) {
          std::string size_line = line(limits, 1024);
          size_t used = 0;
          unsigned long long n = 0;
          try {
            // Base 16 stopping at the first non-hex character, so "1a;ext=x" gives 26.
            n = std::stoull(size_line, &used, 16);
          } catch (const std::exception&) {
            throw Failed{Failed::Error, "a bad chunk size", true};
          }
          if (n == 0) break;
          // Written as a subtraction so the sum cannot overflow.
          if (n > kMaxAnswer - a.body.size()) throw TooLarge{};
          take(size_t(n), a.body, limits);
          // A chunk's data must be followed directly by its CRLF, which reads as an empty line.
          if (!line(limits, 2).empty()) throw Failed{Failed::Error, "a chunk without its end", true};
        }
        size_t trailer = 0;
        // Trailer lines are read and discarded, within their own kMaxHead budget, up to the empty
        // line that ends the answer.
        for (std::string t = line(limits, kMaxHead); !t.empty(); t = line(limits, kMaxHead))
          if ((trailer += t.size() + 2) > kMaxHead) throw TooLarge{};
      } else if (has_length) {
        if (length > kMaxAnswer) throw TooLarge{};
        take(size_t(length), a.body, limits);
      } else {
        // Up to the end of the connection.
        close = true;
        for (;;) {
          if (in.size() > kMaxAnswer - a.body.size()) throw TooLarge{};
          a.body += in;
          in.clear();
          if (!fill(limits)) break;
        }
      }
      keep = !close;
      return a;
    }
  }
};

Connection::Connection(const Endpoint& ep) : impl_(std::make_unique<Impl>(ep)) {}
Connection::~Connection() = default;

// The flag is set first, then the socket is shut down under the lock so that a blocked poll wakes;
// the descriptor is left to close_socket on the owning thread.
void Connection::stop() {
  impl_->stopped = true;
  std::lock_guard lock(impl_->fd_mu);
  if (impl_->fd >= 0) ::shutdown(impl_->fd, SHUT_RDWR);
}

Answer Connection::post(std::string_view path, std::string& body, const Limits& limits) {
  Impl& c = *impl_;
  // Appended piece by piece: GCC 12 sees a false overlap (-Wrestrict) in
  // "literal" + std::string chains.
  std::string head = "POST ";
  head.append(c.ep.prefix).append(path).append(" HTTP/1.1\r\nHost: ").append(c.ep.host);
  // Port 80 is left out of the Host header.
  if (c.ep.port != 80) head.append(":").append(std::to_string(c.ep.port));
  head.append("\r\nContent-Type: application/json\r\nContent-Length: ").append(std::to_string(body.size()));
  head.append("\r\n\r\n");

  for (int attempt = 0;; ++attempt) {
    if (c.stopped) throw Stopped();
    // An open socket is reused only if peer_closed finds nothing pending on it.
    bool reused = c.fd >= 0 && !c.peer_closed();
    if (!reused) {
      try {
        c.connect(limits.connect);
      } catch (const Failed& f) {
        if (f.why == Failed::Timeout)
          throw TransportError(TransportError::Kind::Timeout,
                               "no answer from " + c.ep.url + " within the time limit (connection)");
        throw TransportError(TransportError::Kind::Connect, "cannot connect to " + c.ep.url + " (" + f.what + ")");
      }
    }
    // Leftovers from an earlier answer are dropped before the new request.
    c.in.clear();
    c.started = false;
    try {
      c.send_all(head, body);
      bool keep = false;
      Answer a = c.read_answer(limits, keep);
      if (!keep) c.close_socket();
      return a;
    } catch (const TooLarge&) {
      c.close_socket();
      // An oversized answer becomes status 0 with this message instead of an exception; the socket
      // is closed since its unread rest is unusable.
      return Answer{0, "the answer of " + c.ep.url + " is larger than this client reads (head 64 KiB, body " +
                           std::to_string(kMaxAnswer >> 20) + " MiB); the request counts as failed"};
    } catch (const Failed& f) {
      c.close_socket();
      // A failure caused by stop() is reported as Stopped, whatever its kind.
      if (c.stopped) throw Stopped();
      if (f.why == Failed::Timeout)
        throw TransportError(TransportError::Kind::Timeout,
                             "no answer from " + c.ep.url + " within the time limit (" + f.what + ")");
      // The server may have closed the kept-alive connection just as the request went out.
      if (reused && !f.answer_started && f.why == Failed::Closed && attempt == 0) continue;
      // The retry above happens at most once: only on the first attempt, on a reused socket,
      // before any answer byte; close_socket has reset fd, so the second pass connects afresh.
      throw TransportError(TransportError::Kind::Broken, "connection to " + c.ep.url + " failed: " + f.what);
    } catch (...) {
      c.close_socket();
      throw;
    }
  }
}

}  // namespace kelvor::http
