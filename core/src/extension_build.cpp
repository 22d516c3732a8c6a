#include "kelvor/extension_build.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kelvor/build_tree.hpp"
#include "kelvor/fs.hpp"
#include "kelvor/module_key.hpp"
#include "kelvor/paths.hpp"
#include "kelvor/process.hpp"
#include "kelvor/walk.hpp"

namespace kelvor::compile {
namespace {

constexpr std::size_t kFailureLines = 20;  // of a failing module's output, shown with the progress

bool is_declaration(const std::string& file) { return file.ends_with(".pxd") || file.ends_with(".pxi"); }

// The files in scan order (copies and modules), and each task's module.
struct Plan {
  std::vector<Task> tasks;
  std::vector<Module> modules;
  std::vector<std::size_t> module_of;  // copies: 0
};

// A module task; its child, script and folders are filled in when it starts.
Task module_task(const Module& m, const Settings& settings) {
  Task t;
  t.argv = {"<assigned when started>"};
  t.dest_dir = m.dest_dir;
  if (!settings.key_base.empty())
    t.cache_key = module_key(settings.key_base, m.qualified_name, paths::abspath(m.source));
  return t;
}

Plan single_module(Module m, const Settings& settings) {
  Plan plan;
  plan.tasks.push_back(module_task(m, settings));
  plan.modules.push_back(std::move(m));
  plan.module_of.push_back(0);
  return plan;
}

// Runs the plan and throws the first failure in scan order. Progress names
// modules below `shown_root`.
void compile_all(const Request& req, Plan plan, Settings& settings, const std::string& shown_root) {
  std::vector<Task>& tasks = plan.tasks;
  const std::string tmp_abs = paths::abspath(paths::join(req.target, "tmp"));
  const bool serial = settings.jobs == 1;
  progress::Reporter& reporter = *req.reporter;

  // With one child at a time: tmp/setup.py, tmp/build and the module straight
  // into its folder, as always. Otherwise each running child has a folder of
  // its own, tmp/job<N> (setup.py, build/, out/), and its module is moved to
  // its folder when it has ended.
  auto slot_dir = [&](std::size_t slot) { return paths::join(tmp_abs, "job" + std::to_string(slot)); };
  // For a failing module's output: where each child wrote. With one child at
  // a time it appends to the log itself (from the log's size when it
  // started); otherwise into its slot's capture file.
  std::vector<std::size_t> slot_of(tasks.size(), 0);
  std::vector<std::uint64_t> log_size_at_start(tasks.size(), 0);

  Options opts;
  opts.jobs = settings.jobs;
  opts.log_path = req.log_path;
  opts.cache = settings.cache ? &*settings.cache : nullptr;
  if (settings.fork_server) opts.warm_modules = compile_tool_modules();
  opts.capture_path = [&](std::size_t slot) { return paths::join(slot_dir(slot), "output.log"); };
  opts.assign_slot = [&](Task& t, std::size_t slot) {
    const std::size_t index = std::size_t(&t - tasks.data());
    slot_of[index] = slot;
    const Module& m = plan.modules[plan.module_of[index]];
    const std::string work = serial ? tmp_abs : slot_dir(slot);
    const std::string build_dir = paths::join(work, "build");
    t.out_dir = serial ? m.dest_dir : paths::join(work, "out");
    t.cwd = work;
    t.script_path = paths::join(work, "setup.py");
    t.argv = {req.python, "setup.py", "build_ext"};
    fs::make_dirs(build_dir);
    if (!serial) build::remove_tree_if_exists(t.out_dir);  // the child's module must be its only entry
    t.script_text = req.hooks.render({m, paths::strip_ext(paths::basename(m.source)), paths::abspath(m.source),
                                      build_dir, serial ? m.dest_dir : t.out_dir, paths::abspath(t.out_dir)});
  };
  auto shown = [&](const std::string& source) {
    return source.starts_with(shown_root + "/") ? source.substr(shown_root.size() + 1) : paths::basename(source);
  };
  reporter.begin(std::size_t(std::count_if(tasks.begin(), tasks.end(), [](const Task& t) { return !t.argv.empty(); })));

  opts.on_event = [&](const Event& ev) {
    const Module& m = plan.modules[plan.module_of[ev.index]];
    const std::string name_shown = shown(m.source);
    if (ev.kind == EventKind::started) {
      if (serial) log_size_at_start[ev.index] = progress::file_size(opts.log_path);
      reporter.hide();  // the start line goes below the status line, not into it
      req.hooks.start_line(m);
      reporter.started(name_shown);
    } else if (ev.kind == EventKind::finished) {
      reporter.finished(name_shown, ev.seconds, ev.cached);
    } else {
      const std::string output = serial ? progress::read_from(opts.log_path, log_size_at_start[ev.index])
                                        : progress::read_from(opts.capture_path(slot_of[ev.index]), 0);
      reporter.failed(name_shown, progress::tail_lines(output, kFailureLines), paths::abspath(opts.log_path));
    }
    if (req.hooks.progress) req.hooks.progress(m, ev);
  };

  const Outcome outcome = run(tasks, opts);
  if (opts.cache) opts.cache->trim();
  if (outcome.ok) {
    reporter.end();
    return;
  }
  reporter.hide();
  if (outcome.error) std::rethrow_exception(outcome.error);
  const Task& failed = tasks[outcome.failed_index];
  throw process::ChildFailed({failed.argv, failed.cwd, outcome.status, paths::abspath(opts.log_path)});
}

std::string build_tree(const Request& req, const std::string& src, const std::string& ext_tmp) {
  const std::string root = paths::abspath(src);
  ScanOptions scan = package_scan_options();
  // An output directory inside the package must not feed the build its own results.
  scan.skip_paths = build::output_dirs(paths::abspath(req.target), req.name);
  const std::vector<build::Step> steps = build::plan_steps(root, scan_tree(root, scan));
  std::vector<std::string> declarations;
  for (const auto& s : steps)
    if (is_declaration(s.file)) declarations.push_back(s.source);
  Settings settings =
      resolve_settings(req.python, req.jobs, req.env, req.template_text, declarations, paths::dirname(root));

  const std::string tmp_dir = paths::join(req.target, "tmp");
  Plan plan;
  for (const auto& step : steps) {
    if (step.compile) {
      plan.modules.push_back({step.source, build::qualified_module_name(step.key, step.file),
                              paths::join(tmp_dir, "ext", step.key)});
      plan.tasks.push_back(module_task(plan.modules.back(), settings));
      plan.module_of.push_back(plan.modules.size() - 1);
    } else {
      Task copy;
      copy.copy_from = step.source;
      copy.copy_to = paths::join(ext_tmp, step.key, step.file);
      plan.tasks.push_back(std::move(copy));
      plan.module_of.push_back(0);
    }
  }
  // A folder per child only pays when there are children to run side by side.
  settings.jobs = std::max<std::size_t>(1, std::min(settings.jobs, plan.modules.size()));
  if (!plan.modules.empty()) fs::make_dirs(paths::join(tmp_dir, "build"));
  compile_all(req, std::move(plan), settings, root);
  const std::string ext_path = paths::join(req.target, "ext", req.name);
  build::replace_tree(paths::join(ext_tmp, req.name), ext_path);
  return ext_path;
}

// A file given alone is a top-level module: its bare name. Declarations
// beside it belong to it.
std::string build_module_file(const Request& req, const std::string& src, const std::string& ext_tmp) {
  const std::string out_dir = paths::join(ext_tmp, req.name);
  const std::string dir = paths::dirname(paths::abspath(src));
  std::vector<std::string> declarations;
  for (const auto& f : fs::list_dir(dir))
    if (is_declaration(f)) declarations.push_back(paths::join(dir, f));
  Settings settings = resolve_settings(req.python, req.jobs, req.env, req.template_text, declarations, dir);
  settings.jobs = 1;
  Module m{src, build::qualified_module_name("", paths::basename(src)), out_dir};
  for (const auto& d : {paths::join(req.target, "tmp", "build"), out_dir}) fs::make_dirs(d);
  compile_all(req, single_module(std::move(m), settings), settings, dir);
  // The compiled module: the one entry of its fresh output folder.
  const std::vector<std::string> names = fs::list_dir(out_dir);
  if (names.empty()) throw std::out_of_range("list index out of range");
  const std::string dst = paths::join(req.target, names.front());
  fs::copy_file(paths::join(out_dir, names.front()), dst);
  return dst;
}

}  // namespace

std::string build_extensions(const Request& req, const std::string& src) {
  const std::string ext_tmp = paths::join(req.target, "tmp", "ext");
  fs::make_dirs(ext_tmp);
  // What an earlier build with `clear` false staged here would otherwise
  // carry files and modules since removed from the sources into this result.
  build::remove_tree_if_exists(paths::join(ext_tmp, req.name));
  return fs::is_file(src) ? build_module_file(req, src, ext_tmp) : build_tree(req, src, ext_tmp);
}

void build_file(const Request& req, const std::string& src, const std::string& child_dir) {
  const std::string tmp_dir = paths::join(req.target, "tmp");
  Module m{src, build::qualified_module_name(child_dir, src), paths::join(tmp_dir, "ext", child_dir)};
  for (const auto& d : {tmp_dir, paths::join(tmp_dir, "build"), m.dest_dir}) fs::make_dirs(d);
  Settings serial;
  const std::string shown_root = paths::dirname(paths::abspath(src));
  compile_all(req, single_module(std::move(m), serial), serial, shown_root);
}

}  // namespace kelvor::compile
