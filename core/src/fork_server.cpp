#include "kelvor/fork_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "kelvor/os_error.hpp"

extern char** environ;

namespace kelvor::process {
namespace {

// The server, run as `python -c <this> <module>...` with a packet socket as
// descriptor 3. A request is one packet "ticket\0cwd\0argv0\0argv1..." with
// the output file attached; the answers are "S ticket" once the child
// exists, "E ticket errno" when it could not be forked, and "D ticket status"
// when it has ended (status as subprocess gives it: -N for signal N). The
// server ends when the socket closes, and, while no child of it runs, when
// it has been idle for five minutes or when a folder on its sys.path (or the
// interpreter) has changed since its imports: a package installed, upgraded or
// removed would leave it forking stale modules. The client then starts the
// next child directly and the next build a new server.
//
// A forked child leaves the server loop and runs the script as
// `python script args...` would: script folder first on sys.path, sys.argv
// from the script on, exceptions, exit status, atexit and flushing left to
// the interpreter's own ending.
constexpr const char* kProgram = R"PY(import sys
del sys.path[0]
import importlib, os, selectors, socket, time

_IDLE_SECONDS = 300
_CHECK_SECONDS = 1


def _warm(names):
    for name in names:
        try:
            importlib.import_module(name)
        except Exception:
            pass


def _stamp(paths):
    marks = []
    for path in paths:
        try:
            st = os.stat(path)
            marks.append((st.st_ino, st.st_mtime_ns, st.st_size))
        except OSError:
            marks.append(None)
    return marks


def _serve():
    os.close(os.pidfd_open(os.getpid()))  # no pid descriptors: end before any fork
    watched = [sys.executable] + sys.path
    stamp = _stamp(watched)
    sock = socket.socket(fileno=3)
    sel = selectors.DefaultSelector()
    sel.register(sock, selectors.EVENT_READ)
    idle_since = time.monotonic()
    while True:
        busy = len(sel.get_map()) > 1
        events = sel.select(None if busy else _CHECK_SECONDS)
        if not busy and (time.monotonic() - idle_since > _IDLE_SECONDS or _stamp(watched) != stamp):
            os._exit(0)
        for key, _ in events:
            if key.fileobj is sock:
                try:
                    msg, fds, _, _ = socket.recv_fds(sock, 1 << 20, 1)
                except OSError:
                    msg, fds = b"", []
                if not msg or not fds:
                    os._exit(0)
                ticket, cwd, *argv = msg.split(b"\0")
                sys.stdout.flush()
                sys.stderr.flush()
                try:
                    pid = os.fork()
                except OSError as e:
                    os.close(fds[0])
                    sock.send(b"E %s %d" % (ticket, e.errno or 0))
                    continue
                if pid == 0:
                    for other in list(sel.get_map().values()):
                        if other.fileobj is not sock:
                            os.close(other.fd)
                    sel.close()
                    sock.close()
                    return fds[0], cwd, argv
                os.close(fds[0])
                sock.send(b"S " + ticket)
                sel.register(os.pidfd_open(pid), selectors.EVENT_READ, (ticket, pid))
            else:
                ticket, pid = key.data
                sel.unregister(key.fd)
                os.close(key.fd)
                _, status = os.waitpid(pid, 0)
                sock.send(b"D %s %d" % (ticket, os.waitstatus_to_exitcode(status)))
                idle_since = time.monotonic()


_warm(sys.argv[1:])
_out, _cwd, _argv = _serve()
os.dup2(_out, 1)
os.dup2(_out, 2)
if _out > 2:
    os.close(_out)
os.chdir(_cwd)
sys.argv = [os.fsdecode(a) for a in _argv[1:]]
sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[0])))
del _out, _cwd, _argv, _warm, _stamp, _serve, _IDLE_SECONDS, _CHECK_SECONDS
import runpy
runpy.run_path(sys.argv[0], run_name="__main__")
)PY";

void close_quietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// What a server's children inherit from it and this process would give a
// child started now: the interpreter, the warm modules, the environment and
// the working directory (relative entries of PYTHONPATH resolve against it).
std::string server_key(const std::string& python, const std::vector<std::string>& warm_modules) {
  std::string key = python;
  for (const auto& m : warm_modules) key += '\0' + m;
  key += "\0\0";
  for (char** e = environ; *e; ++e) key += std::string(*e) + '\0';
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd)) key += cwd;
  return key;
}

// Idle servers kept for the next build, oldest first; a few at most (builds
// for several interpreters, or with several environments, each keep one).
struct Kept {
  std::mutex mu;
  std::vector<std::unique_ptr<ForkServer>> servers;
};
constexpr std::size_t kKeepAtMost = 2;

Kept& kept() {
  static Kept k;
  return k;
}

}  // namespace

bool ForkServer::supported() {
#ifdef __linux__
  return true;
#else
  return false;
#endif
}

ForkServer::ForkServer(const std::string& python, const std::vector<std::string>& warm_modules)
    : owner_pid_(::getpid()) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) throw_errno("socketpair");
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull < 0) {
    int err = errno;
    ::close(pair[0]);
    ::close(pair[1]);
    throw OsError(err, "/dev/null");
  }
  std::vector<std::string> argv = {python, "-c", kProgram};
  argv.insert(argv.end(), warm_modules.begin(), warm_modules.end());
  try {
    server_pid_ = start_with_fds(argv, {}, {{devnull, 1}, {devnull, 2}, {pair[1], 3}});
  } catch (...) {
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(devnull);
    throw;
  }
  ::close(pair[1]);
  ::close(devnull);
  sock_ = pair[0];
}

ForkServer::~ForkServer() {
  close_quietly(sock_);  // the server ends at the end of its socket
  if (server_pid_ > 0 && owner_pid_ == ::getpid()) {  // a forked copy of the owner cannot wait for it
    int ws;
    while (::waitpid(server_pid_, &ws, 0) < 0 && errno == EINTR) {
    }
  }
}

bool ForkServer::idle() const {
  return alive_ && forked_.empty() && ended_.empty() && start_error_.empty() && direct_pid_.empty();
}

bool ForkServer::still_serving() const {
  if (!idle() || owner_pid_ != ::getpid()) return false;
  struct pollfd p = {sock_, POLLIN, 0};
  int n;
  do n = ::poll(&p, 1, 0);
  while (n < 0 && errno == EINTR);
  return n == 0;
}

bool ForkServer::receive() {
  char buf[128];
  ssize_t n;
  do n = ::recv(sock_, buf, sizeof buf - 1, 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  buf[n] = '\0';
  char kind = 0;
  int ticket = 0, value = 0;
  const int fields = std::sscanf(buf, "%c %d %d", &kind, &ticket, &value);
  if (kind == 'S' && fields >= 2) {
    forked_.insert(ticket);
  } else if (kind == 'E' && fields == 3) {
    start_error_[ticket] = value;
  } else if (kind == 'D' && fields == 3) {
    forked_.erase(ticket);
    ended_[ticket] = value;
  } else {
    return false;  // not the server speaking
  }
  return true;
}

void ForkServer::lost() {
  alive_ = false;
  close_quietly(sock_);
  for (int t : forked_) ended_[t] = -1;
  forked_.clear();
}

int ForkServer::start(const std::vector<std::string>& argv, const std::string& cwd, int out_fd) {
  const int ticket = next_ticket_++;
  if (alive_ && argv.size() >= 2) {
    std::string msg = std::to_string(ticket);
    msg.push_back('\0');
    msg += cwd;
    for (const auto& a : argv) {
      msg.push_back('\0');
      msg += a;
    }
    struct iovec iov = {msg.data(), msg.size()};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    struct cmsghdr* cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &out_fd, sizeof(int));
    ssize_t sent;
    do sent = ::sendmsg(sock_, &mh, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent == ssize_t(msg.size())) {
      while (!forked_.count(ticket) && !ended_.count(ticket) && !start_error_.count(ticket)) {
        if (!receive()) {
          lost();
          break;
        }
      }
      if (auto e = start_error_.find(ticket); e != start_error_.end()) {
        const int err = e->second;
        start_error_.erase(e);
        throw OsError(err, argv[0]);
      }
      if (alive_ || ended_.count(ticket)) return ticket;
    } else {
      lost();
    }
  }
  // No server (it could not start its work, or ended): the child starts as it
  // would without one.
  direct_pid_[ticket] = start_to_fd(argv, cwd, out_fd);
  return ticket;
}

Ended ForkServer::wait_any(const std::vector<int>& handles) {
  if (handles.empty()) throw OsError(ECHILD, "");
  for (;;) {
    for (std::size_t i = 0; i < handles.size(); ++i) {
      if (auto e = ended_.find(handles[i]); e != ended_.end()) {
        const Status st = e->second;
        ended_.erase(e);
        return {i, st};
      }
    }
    bool waits_on_server = false;
    for (int h : handles) waits_on_server = waits_on_server || forked_.count(h);
    if (waits_on_server) {
      if (!receive()) lost();
      continue;
    }
    // Only directly started children are left among `handles`.
    std::vector<int> pids;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < handles.size(); ++i) {
      if (auto d = direct_pid_.find(handles[i]); d != direct_pid_.end()) {
        pids.push_back(d->second);
        at.push_back(i);
      }
    }
    if (pids.empty()) throw OsError(ECHILD, "");
    const Ended e = process::wait_any(pids);
    direct_pid_.erase(handles[at[e.index]]);
    return {at[e.index], e.status};
  }
}

std::unique_ptr<ForkServer> take_server(const std::string& python, const std::vector<std::string>& warm_modules) {
  std::string key = server_key(python, warm_modules);
  std::vector<std::unique_ptr<ForkServer>> ended;  // ended outside the lock: each is waited for
  std::unique_ptr<ForkServer> found;
  {
    std::lock_guard<std::mutex> lock(kept().mu);
    auto& servers = kept().servers;
    for (auto it = servers.begin(); it != servers.end();) {
      if (!(*it)->still_serving()) {  // ended, or this process is a fork of the one that started it
        ended.push_back(std::move(*it));
        it = servers.erase(it);
      } else if (!found && (*it)->key_ == key) {
        found = std::move(*it);
        it = servers.erase(it);
      } else {
        ++it;
      }
    }
  }
  ended.clear();
  if (found) return found;
  auto server = std::make_unique<ForkServer>(python, warm_modules);
  server->key_ = std::move(key);
  return server;
}

void give_back(std::unique_ptr<ForkServer> server) {
  if (!server || !server->still_serving()) return;
  std::unique_ptr<ForkServer> oldest;
  {
    std::lock_guard<std::mutex> lock(kept().mu);
    auto& servers = kept().servers;
    servers.push_back(std::move(server));
    if (servers.size() > kKeepAtMost) {
      oldest = std::move(servers.front());
      servers.erase(servers.begin());
    }
  }
}

void release_servers() {
  std::vector<std::unique_ptr<ForkServer>> servers;
  {
    std::lock_guard<std::mutex> lock(kept().mu);
    servers.swap(kept().servers);
  }
}

}  // namespace kelvor::process
