#pragma once
// An extension build from end to end: its settings (children at once, the
// module cache) from the user's environment, the tasks of a package tree or
// of a single module file, and their run through the compile loop with
// progress. What needs Python (rendering a setup script, printing a start
// line, a caller's progress callback) comes in as callbacks, which are
// called without the GIL held.
#include <functional>
#include <optional>
#include <string>

#include "kelvor/compile_queue.hpp"
#include "kelvor/compile_settings.hpp"
#include "kelvor/progress.hpp"

namespace kelvor::compile {

// One module to compile.
struct Module {
  std::string source;          // as the start line shows it
  std::string qualified_name;  // pkg.sub.mod
  std::string dest_dir;        // its package folder below <target>/tmp/ext
};

// What a module's setup script is rendered from.
struct Script {
  const Module& module;
  std::string name;            // the module's bare name ("mod")
  std::string source;          // its source file (absolute)
  std::string build_dir;       // setuptools' build folder (absolute)
  std::string build_lib;       // the template's `build_lib`, below the target as given
  std::string completed_path;  // where the module is written (absolute)
};

struct Hooks {
  std::function<std::string(const Script&)> render;           // the setup script's text
  std::function<void(const Module&)> start_line;              // a module starts (the status line is hidden)
  std::function<void(const Module&, const Event&)> progress;  // after the reporter has been told
};

struct Request {
  std::string python;             // the target interpreter
  std::string target;             // the output folder
  std::string name;               // the build's name: <target>/ext/<name>
  std::string log_path;           // children's output is appended here
  std::optional<long long> jobs;  // the caller's; nullopt: from the environment
  Environment env;                // environment_names() as the caller's process has them
  // The setup-script template (part of every cache key); nullopt when it
  // could not be read: the build then runs without the cache.
  std::optional<std::string> template_text;
  progress::Reporter* reporter = nullptr;
  Hooks hooks;
};

// Compiles the package folder or the single module file `src` into
// "<target>/tmp/ext" and returns the result: "<target>/ext/<name>" for a
// folder, "<target>/<module file>" for a file. A failing child throws
// process::ChildFailed (the first in scan order); bad settings throw
// std::invalid_argument with the user's message; a file whose compile left
// no module behind throws std::out_of_range ("list index out of range").
std::string build_extensions(const Request& req, const std::string& src);

// One compile of `src` into "<target>/tmp/ext/<child_dir>", one child at a
// time and without the cache; `child_dir` is also the module's package
// folder ("" for a top-level module).
void build_file(const Request& req, const std::string& src, const std::string& child_dir);

}  // namespace kelvor::compile
