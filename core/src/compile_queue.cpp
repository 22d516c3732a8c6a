#include "kelvor/compile_queue.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <set>

#include "kelvor/fork_server.hpp"
#include "kelvor/fs.hpp"
#include "kelvor/os_error.hpp"
#include "kelvor/paths.hpp"

namespace kelvor::compile {
namespace {

using Clock = std::chrono::steady_clock;

struct Running {
  std::size_t index, slot;
  int child;  // its pid, or the fork server's handle for it
  Clock::time_point start;
  std::set<std::string> before;  // the output folder's names before the child, when it is shared
};

int open_append(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno(path);
  return fd;
}

std::string read_file(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[1 << 15];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

void append_whole(const std::string& log, const std::string& text) {
  if (text.empty()) return;
  int fd = open_append(log);
  std::string_view rest(text);
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      throw OsError(err, log);
    }
    rest.remove_prefix(size_t(n));
  }
  ::close(fd);
}

std::set<std::string> names_in(const std::string& dir) {
  if (!fs::is_dir(dir)) return {};
  auto v = fs::list_dir(dir);
  return {v.begin(), v.end()};
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

const std::vector<std::string>& compile_tool_modules() {
  // In the order the setup script imports them, then the compiler's passes,
  // which Cython imports only when it compiles. A name missing from another
  // Cython version is skipped by the server.
  static const std::vector<std::string> names = {
      "Cython.Build",
      "setuptools",
      "setuptools.command.build_ext",
      "Cython.Distutils.build_ext",
      "Cython.Compiler.Main",
      "Cython.Compiler.Pipeline",
      "Cython.Compiler.ParseTreeTransforms",
      "Cython.Compiler.Optimize",
      "Cython.Compiler.ModuleNode",
      "Cython.Compiler.ExprNodes",
      "Cython.Compiler.Nodes",
      "Cython.Compiler.FlowControl",
      "Cython.Compiler.TypeInference",
      "Cython.Compiler.Buffer",
      "Cython.Compiler.AnalysedTreeTransforms",
      "Cython.Compiler.AutoDocTransforms",
      "Cython.Compiler.CythonScope",
      "Cython.Compiler.MemoryView",
      "Cython.Compiler.UtilityCode",
      "Cython.Compiler.Annotate",
      "Cython.Compiler.TreeFragment",
      "Cython.Compiler.Parsing",
      "Cython.Compiler.Visitor",
      "Cython.Compiler.Version",
      "Cython.Compiler.Pythran",
      "Cython.Compiler.Interpreter",
      "Cython.Compiler.LineTable",
      "Cython.Compiler.MatchCaseNodes",
      "Cython.CodeWriter",
      "Cython.Tempita",
      "concurrent.futures.process",
      "distutils.command.build",
      "distutils.compilers.C.unix",
  };
  return names;
}

Outcome run(std::vector<Task>& tasks, const Options& opts) {
  const std::size_t jobs = std::max<std::size_t>(1, opts.jobs);
  const bool capture = jobs > 1 && opts.capture_path;
  Outcome out;
  bool stop = false;
  std::vector<char> done(tasks.size(), 0);
  std::vector<std::string> output(tasks.size());  // captured, waiting for its turn in the log
  std::vector<Running> running;
  std::vector<char> slot_busy(jobs, 0);
  std::size_t next = 0, next_log = 0;

  // Children forked from a warm interpreter, taken (kept from an earlier
  // build, or new) when the first one starts and kept for the next build.
  const bool forked = jobs > 1 && !opts.warm_modules.empty() && process::ForkServer::supported();
  std::unique_ptr<process::ForkServer> server;
  auto start_child = [&](const Task& t, int fd) {
    if (!forked) return process::start_to_fd(t.argv, t.cwd, fd);
    if (!server) server = process::take_server(t.argv.front(), opts.warm_modules);
    return server->start(t.argv, t.cwd, fd);
  };

  auto fail_at = [&](std::size_t i, process::Status status, std::exception_ptr error) {
    if (out.ok || i < out.failed_index) {
      out.ok = false;
      out.failed_index = i;
      out.status = status;
      out.error = error;
    }
    stop = true;
  };
  auto emit = [&](const Event& ev) {
    if (!opts.on_event) return;
    try {
      opts.on_event(ev);
    } catch (...) {
      fail_at(ev.index, 0, std::current_exception());
    }
  };
  auto flush_log = [&] {
    while (next_log < next && done[next_log]) {
      if (!output[next_log].empty()) {
        try {
          append_whole(opts.log_path, output[next_log]);
        } catch (...) {
          fail_at(next_log, 0, std::current_exception());
        }
        output[next_log].clear();
      }
      ++next_log;
    }
  };

  // Starts task `i` in a free slot; false when it could not be started (recorded as its failure).
  auto start = [&](std::size_t i) {
    Task& t = tasks[i];
    std::size_t slot = std::find(slot_busy.begin(), slot_busy.end(), 0) - slot_busy.begin();
    Running r{i, slot, -1, Clock::now(), {}};
    int fd = -1;
    try {
      if (opts.assign_slot) opts.assign_slot(t, slot);
      fs::make_dirs(t.out_dir);
      if (!t.script_path.empty()) fs::write_file(t.script_path, t.script_text);
      if (t.out_dir == t.dest_dir) r.before = names_in(t.out_dir);
      emit({EventKind::started, i});
      if (!out.ok && out.failed_index == i) {  // the event's receiver failed
        done[i] = 1;
        return false;
      }
      fd = open_append(opts.log_path);  // also when capturing: a missing log folder fails here, as before
      if (capture) {
        ::close(fd);
        fd = -1;
        const std::string cap = opts.capture_path(slot);
        fd = ::open(cap.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) throw_errno(cap);
      }
      r.start = Clock::now();
      r.child = start_child(t, fd);
      ::close(fd);
    } catch (...) {
      if (fd >= 0) ::close(fd);
      done[i] = 1;
      fail_at(i, 0, std::current_exception());
      return false;
    }
    slot_busy[slot] = 1;
    running.push_back(std::move(r));
    return true;
  };

  // A child ended well: its module goes to its place and into the cache.
  auto collect = [&](const Running& r) {
    Task& t = tasks[r.index];
    std::string module;
    if (t.out_dir == t.dest_dir) {
      for (const auto& n : names_in(t.out_dir))
        if (!r.before.count(n)) {
          if (!module.empty()) return;  // more than one new entry: not a single module to keep
          module = paths::join(t.out_dir, n);
        }
    } else {
      auto names = fs::list_dir(t.out_dir);
      if (names.empty()) throw OsError(ENOENT, t.out_dir);
      fs::make_dirs(t.dest_dir);
      module = paths::join(t.dest_dir, names.front());
      const std::string from = paths::join(t.out_dir, names.front());
      if (::rename(from.c_str(), module.c_str()) != 0) throw_errno(from, module);
    }
    if (!module.empty() && opts.cache && !t.cache_key.empty()) opts.cache->store(t.cache_key, module);
  };

  for (;;) {
    // Copies and cache hits wait for a free slot too, so that with one job
    // everything happens strictly one after another, in scan order.
    while (!stop && next < tasks.size() && running.size() < jobs) {
      Task& t = tasks[next];
      const std::size_t i = next;
      if (t.argv.empty()) {  // a plain file
        ++next;
        done[i] = 1;
        try {
          fs::make_dirs(paths::dirname(t.copy_to));
          fs::copy_file(t.copy_from, t.copy_to);
        } catch (...) {
          fail_at(i, 0, std::current_exception());
        }
        continue;
      }
      if (opts.cache && !t.cache_key.empty()) {
        const auto begin = Clock::now();
        std::string hit;
        try {
          hit = opts.cache->restore(t.cache_key, t.dest_dir);
        } catch (...) {
          ++next;
          done[i] = 1;
          fail_at(i, 0, std::current_exception());
          continue;
        }
        if (!hit.empty()) {
          ++next;
          done[i] = 1;
          ++out.restored;
          emit({EventKind::started, i});
          try {
            ::close(open_append(opts.log_path));  // the log must be there, as for a compile
          } catch (...) {
            fail_at(i, 0, std::current_exception());
            continue;
          }
          emit({EventKind::finished, i, true, seconds_since(begin)});
          continue;
        }
      }
      ++next;
      if (!start(i)) break;
    }
    flush_log();
    if (running.empty()) break;

    std::vector<int> children;
    for (const auto& r : running) children.push_back(r.child);
    const process::Ended ended = server ? server->wait_any(children) : process::wait_any(children);
    Running r = std::move(running[ended.index]);
    running.erase(running.begin() + std::ptrdiff_t(ended.index));
    slot_busy[r.slot] = 0;
    if (capture) output[r.index] = read_file(opts.capture_path(r.slot));
    done[r.index] = 1;
    const double secs = seconds_since(r.start);
    if (ended.status != 0) {
      fail_at(r.index, ended.status, nullptr);
      emit({EventKind::failed, r.index, false, secs});
      continue;
    }
    try {
      collect(r);
      ++out.compiled;
      emit({EventKind::finished, r.index, false, secs});
    } catch (...) {
      fail_at(r.index, 0, std::current_exception());
      emit({EventKind::failed, r.index, false, secs});
    }
  }
  flush_log();
  process::give_back(std::move(server));
  return out;
}

}  // namespace kelvor::compile
