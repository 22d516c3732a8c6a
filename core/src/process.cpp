#include "kelvor/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>

#include "kelvor/os_error.hpp"
#include "kelvor/paths.hpp"

extern char** environ;

namespace kelvor::process {
namespace {

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd, FileActions& fa) {
  if (argv.empty()) throw OsError(EINVAL, "");
  // A relative program path means the caller's directory, not the child's.
  std::string prog = argv[0];
  if (prog.find('/') != std::string::npos && prog.front() != '/') prog = paths::abspath(prog);
  if (!cwd.empty()) {
    if (int rc = posix_spawn_file_actions_addchdir_np(fa.get(), cwd.c_str())) throw OsError(rc, cwd);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args[0] = prog.data();
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, prog.c_str(), fa.get(), nullptr, args.data(), environ);
  if (rc != 0) {
    // glibc reports a failed chdir or exec here; tell which one it was.
    if (!cwd.empty() && (rc == ENOENT || rc == ENOTDIR || rc == EACCES)) {
      if (::access(cwd.c_str(), X_OK) != 0) throw OsError(errno, cwd);
    }
    throw OsError(rc, argv[0]);
  }
  return pid;
}

Status wait_for(pid_t pid) {
  int ws;
  while (::waitpid(pid, &ws, 0) < 0) {
    if (errno != EINTR) throw_errno("waitpid");
  }
  if (WIFEXITED(ws)) return WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) return -WTERMSIG(ws);
  return -1;
}

}  // namespace

Status run_logged(const std::vector<std::string>& argv, const std::string& cwd, const std::string& log_path) {
  int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno(log_path);
  FileActions fa;
  posix_spawn_file_actions_adddup2(fa.get(), fd, 1);
  posix_spawn_file_actions_adddup2(fa.get(), fd, 2);
  pid_t pid;
  try {
    pid = spawn(argv, cwd, fa);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return wait_for(pid);
}

int start_to_fd(const std::vector<std::string>& argv, const std::string& cwd, int out_fd) {
  return start_with_fds(argv, cwd, {{out_fd, 1}, {out_fd, 2}});
}

int start_with_fds(const std::vector<std::string>& argv, const std::string& cwd,
                   const std::vector<std::pair<int, int>>& fds) {
  // A file whose number is a later target would be overwritten before its
  // own turn, and one already at its target keeps its close-on-exec flag:
  // every source goes through a fresh copy above all targets first.
  int above = 3;
  for (const auto& [from, to] : fds) above = std::max(above, to + 1);
  std::vector<int> copies;
  auto close_copies = [&] {
    for (int c : copies) ::close(c);
  };
  FileActions fa;
  for (const auto& [from, to] : fds) {
    int copy = ::fcntl(from, F_DUPFD_CLOEXEC, above);
    if (copy < 0) {
      int err = errno;
      close_copies();
      throw OsError(err, argv.empty() ? "" : argv[0]);
    }
    copies.push_back(copy);
    posix_spawn_file_actions_adddup2(fa.get(), copy, to);
  }
  try {
    pid_t pid = spawn(argv, cwd, fa);
    close_copies();
    return pid;
  } catch (...) {
    close_copies();
    throw;
  }
}

Ended wait_any(const std::vector<int>& pids) {
  if (pids.empty()) throw OsError(ECHILD, "");
  // One wait for any of our own children: pid file descriptors, so children
  // started elsewhere in the process (subprocess in another thread) are not
  // reaped here. Without them (old kernels), a short polling loop.
  std::vector<struct pollfd> fds;
  for (int pid : pids) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) break;
    fds.push_back({fd, POLLIN, 0});
  }
  const bool use_poll = fds.size() == pids.size();
  if (!use_poll)
    for (auto& p : fds) ::close(p.fd);
  for (;;) {
    if (use_poll) {
      int rc = ::poll(fds.data(), fds.size(), -1);
      if (rc < 0 && errno != EINTR) {
        int err = errno;
        for (auto& p : fds) ::close(p.fd);
        throw OsError(err, "poll");
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (size_t i = 0; i < pids.size(); ++i) {
      if (use_poll && !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int ws;
      pid_t r;
      do r = ::waitpid(pids[i], &ws, WNOHANG);
      while (r < 0 && errno == EINTR);
      if (r == 0) continue;
      if (use_poll)
        for (auto& p : fds) ::close(p.fd);
      if (r < 0) throw_errno("waitpid");
      Status st = WIFEXITED(ws) ? WEXITSTATUS(ws) : WIFSIGNALED(ws) ? -WTERMSIG(ws) : -1;
      return {i, st};
    }
  }
}

Status run_inherit(const std::vector<std::string>& argv, const std::string& cwd) {
  FileActions fa;
  return wait_for(spawn(argv, cwd, fa));
}

Captured run_capture(const std::vector<std::string>& argv) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw_errno("pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw_errno("pipe");
  }
  FileActions fa;
  posix_spawn_file_actions_adddup2(fa.get(), out[1], 1);
  posix_spawn_file_actions_adddup2(fa.get(), err[1], 2);
  pid_t pid;
  try {
    pid = spawn(argv, {}, fa);
  } catch (...) {
    for (int f : {out[0], out[1], err[0], err[1]}) ::close(f);
    throw;
  }
  ::close(out[1]);
  ::close(err[1]);
  Captured c{0, {}};
  // Drain both pipes so a chatty child cannot block on a full stderr pipe.
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0) {
        if (p.fd == out[0]) c.out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(p.fd);
        p.fd = -1;
        --open_count;
      }
    }
  }
  c.status = wait_for(pid);
  return c;
}

std::string command_line(const std::vector<std::string>& argv) {
  // Quoted as shlex.quote does: single quotes around any word with a
  // character outside the safe set, a single quote spelled '"'"'.
  auto safe = [](unsigned char c) {
    return std::isalnum(c) || std::string_view("@%+=:,./_-").find(char(c)) != std::string_view::npos;
  };
  std::string out;
  for (const auto& word : argv) {
    if (!out.empty()) out += ' ';
    if (!word.empty() && std::all_of(word.begin(), word.end(), safe)) {
      out += word;
      continue;
    }
    out += '\'';
    for (char c : word) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
    out += '\'';
  }
  return out;
}

}  // namespace kelvor::process
