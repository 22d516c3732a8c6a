#pragma once
// Child processes started natively: each with its own working directory,
// never by changing the calling process's one.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelvor::process {

// Exit status as subprocess reports it: the exit code, or -N for signal N.
using Status = int;

// Runs argv[0] (searched on PATH when it has no slash) in `cwd` (empty: the
// caller's), with standard output and error appended to the file `log_path`
// and standard input inherited. Blocks until the child ends. A program that
// cannot be started throws OsError naming it.
Status run_logged(const std::vector<std::string>& argv, const std::string& cwd, const std::string& log_path);

// Same, with both output streams inherited from the calling process.
Status run_inherit(const std::vector<std::string>& argv, const std::string& cwd = {});

// Starts argv[0] in `cwd` (empty: the caller's) with standard output and
// error both sent to the open file `out_fd`; returns the child's pid without
// waiting. A program that cannot be started throws OsError naming it.
int start_to_fd(const std::vector<std::string>& argv, const std::string& cwd, int out_fd);

// Starts argv[0] in `cwd` (empty: the caller's) with each open file
// `fds[i].first` as the child's descriptor `fds[i].second`; the rest are
// inherited as they are. Returns the child's pid without waiting.
int start_with_fds(const std::vector<std::string>& argv, const std::string& cwd,
                   const std::vector<std::pair<int, int>>& fds);

// Blocks until one of the children `pids` (started here, not yet waited for)
// has ended; returns its position in `pids` and its status.
struct Ended {
  size_t index;
  Status status;
};
Ended wait_any(const std::vector<int>& pids);

struct Captured {
  Status status;
  std::string out;
};
// Runs a short child and captures its standard output (standard error is
// captured and dropped, as subprocess.run(capture_output=True) does).
Captured run_capture(const std::vector<std::string>& argv);

// What a build's child did wrong, for a report that says what failed: its
// command, working directory and exit status (none when it ended well but
// left no result behind), and the log its output went to.
struct Failure {
  std::vector<std::string> argv;
  std::string cwd;
  std::optional<Status> status;
  std::string log_path;
};

class ChildFailed : public std::runtime_error {
 public:
  explicit ChildFailed(Failure f) : std::runtime_error("a build's child failed"), failure(std::move(f)) {}
  Failure failure;
};

// `argv` as a shell command line, each word quoted when it needs it.
std::string command_line(const std::vector<std::string>& argv);

}  // namespace kelvor::process
