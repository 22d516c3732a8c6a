#pragma once
// SIGTERM as a request to stop, for as long as a scope lasts: the handler
// that was there before comes back afterwards. (Ctrl-C arrives as
// KeyboardInterrupt from Python's own handler.)
#include <nanobind/nanobind.h>

#include <atomic>

namespace kelvor_py {

class SigtermScope {
 public:
  // Sets `stop` on SIGTERM. Only the main thread may set handlers and no
  // signals reach the others, so elsewhere this does nothing.
  explicit SigtermScope(std::atomic<bool>& stop);
  // Restores the previous handler, keeping an error in flight intact.
  ~SigtermScope();
  SigtermScope(const SigtermScope&) = delete;
  SigtermScope& operator=(const SigtermScope&) = delete;

 private:
  nanobind::object signal_, previous_;
};

}  // namespace kelvor_py
