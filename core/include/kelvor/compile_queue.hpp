#pragma once
// The compile loop of an extension build: the files of a package in scan
// order, each copied, restored from the module cache, or compiled by a child
// process, with up to `jobs` children running at once. Whatever order the
// children end in, every task starts in scan order, each child's output joins
// the log whole and in scan order, and the first failure in scan order decides.
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "kelvor/module_cache.hpp"
#include "kelvor/process.hpp"

namespace kelvor::compile {

struct Task {
  // A plain file: copied from `copy_from` to `copy_to`; no child, no events.
  std::string copy_from, copy_to;

  // A module: the child `argv`, run in `cwd` after `script_text` has been
  // written to `script_path`. It leaves the module as the one new entry of
  // `out_dir`; when `out_dir` differs from `dest_dir` the module is moved there.
  std::vector<std::string> argv;
  std::string cwd, script_path, script_text;
  std::string out_dir, dest_dir;
  std::string cache_key;  // "" or no cache: always compiled
};

enum class EventKind { started, finished, failed };

struct Event {
  EventKind kind;
  std::size_t index;     // into the task list
  bool cached = false;   // finished: restored from the cache, no child started
  double seconds = 0;    // finished / failed: from start to end
};

struct Options {
  std::size_t jobs = 1;
  // Children's output is appended here. With one job at a time a child writes
  // to it directly; otherwise into `capture_path(slot)` first.
  std::string log_path;
  // Where the child in `slot` collects its output before it joins the log.
  std::function<std::string(std::size_t slot)> capture_path;
  // Fills a module task just before it starts (its script, folders and
  // command may depend on the slot it runs in).
  std::function<void(Task&, std::size_t slot)> assign_slot;
  cache::ModuleCache* cache = nullptr;
  // With more than one job: children are forked from one interpreter that
  // has imported these modules once (see fork_server.hpp), where the
  // platform allows; empty: each child starts from nothing.
  std::vector<std::string> warm_modules;
  // Called in the calling thread, in the order things happen; started events come in task order.
  std::function<void(const Event&)> on_event;
};

struct Outcome {
  bool ok = true;
  std::size_t failed_index = 0;  // the first failing task in scan order
  process::Status status = 0;    // its exit status (when no error below)
  std::exception_ptr error;      // its error, when it failed before or without a child's status
  std::size_t compiled = 0, restored = 0;
};

// The modules a per-file compile imports before it compiles anything: the
// setup script's own imports and Cython's compiler. A fork server importing
// them saves each child most of a second.
const std::vector<std::string>& compile_tool_modules();

// Runs the tasks. Nothing starts after the first failure; children already
// running are waited for and their output logged.
Outcome run(std::vector<Task>& tasks, const Options& opts);

}  // namespace kelvor::compile
