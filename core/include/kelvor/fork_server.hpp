#pragma once
// Children of one interpreter started from a warm copy of it. A compile child
// spends most of a second importing its tools (Cython's compiler builds its
// lexer and builtin tables on import) before it does any work; the fork
// server imports them once and forks one child per script, each in its own
// working directory with its output in the file it is given. To the caller
// each child is still one process running `python script args...`.
//
// A server outlives the build that started it: the next build of this
// process with the same interpreter, tools and environment takes it warm
// (`take_server`/`give_back`), so that a rebuild of a few modules does not pay
// the imports again. An idle server ends by itself after a few minutes, as
// soon as a folder on its sys.path changes (a package installed or removed:
// its imports may be stale), or when this process ends.
//
// Linux only (pid file descriptors, descriptor passing); `supported()` says
// whether it can be used here.
#include <memory>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelvor/process.hpp"

namespace kelvor::process {

class ForkServer {
 public:
  // Starts `python` importing `warm_modules` (each tried in turn; one that
  // fails to import is left to the children). Throws OsError naming `python`
  // when it cannot be started.
  ForkServer(const std::string& python, const std::vector<std::string>& warm_modules);
  ~ForkServer();
  ForkServer(const ForkServer&) = delete;
  ForkServer& operator=(const ForkServer&) = delete;

  static bool supported();

  // Runs `argv` (argv[0] is this server's interpreter, argv[1] the script)
  // in `cwd` with standard output and error sent to the open file `out_fd`,
  // as start_to_fd does; returns a handle for wait_any. Blocks until the
  // child exists (the first call also waits for the imports). Should the
  // server be gone, the child is started directly instead.
  int start(const std::vector<std::string>& argv, const std::string& cwd, int out_fd);

  // Blocks until one of `handles` (from start, not yet waited for) has
  // ended; its position and exit status. A child lost with its server
  // ended with status -1.
  Ended wait_any(const std::vector<int>& handles);

 private:
  // Reads one message from the server into the state below; false at its end.
  bool receive();
  void lost();  // the server ended: its children's statuses are gone

  friend std::unique_ptr<ForkServer> take_server(const std::string&, const std::vector<std::string>&);
  friend void give_back(std::unique_ptr<ForkServer>);

  // Idle: alive, with no child of a build still known to it; only an idle
  // server may serve another build.
  bool idle() const;
  // Idle, started by this process and still there: nothing to read, no
  // hang-up. An idle server only speaks when asked, so anything on its
  // socket means it has ended.
  bool still_serving() const;

  std::string key_;  // interpreter, warm modules and environment it was started with
  int owner_pid_ = -1;  // the process that started it (not a forked copy of that process)
  int sock_ = -1;
  int server_pid_ = -1;
  bool alive_ = true;
  int next_ticket_ = 1;
  std::set<int> forked_;                 // running under the server
  std::map<int, int> direct_pid_;        // started directly (the server was gone)
  std::map<int, Status> ended_;          // ended, not yet reported
  std::map<int, int> start_error_;       // the server could not fork: errno
};

// A warm server for `python` and `warm_modules` started with this process's
// present environment: an idle one kept from an earlier build, else a new one.
std::unique_ptr<ForkServer> take_server(const std::string& python, const std::vector<std::string>& warm_modules);

// Keeps `server` for the next build if it is idle; ends it otherwise.
void give_back(std::unique_ptr<ForkServer> server);

// Ends every kept server (so that the next build starts a new one).
void release_servers();

}  // namespace kelvor::process
