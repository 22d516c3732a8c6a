// Module belmith: the extension builder. Compiles every module of a package
// tree into an extension module, one child process per file (up to `jobs` at
// once), each through a setup script rendered from "setup_ext_template.j2",
// reuses modules compiled before from the module cache, and lays the results
// out as a copy of the package.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "build_log.hpp"
#include "cwd_scope.hpp"
#include "errors.hpp"
#include "messages.hpp"
#include "progress_stderr.hpp"
#include "work_folder.hpp"
#include "kelvor/build_tree.hpp"
#include "kelvor/compile_queue.hpp"
#include "kelvor/compile_settings.hpp"
#include "kelvor/fs.hpp"
#include "kelvor/module_cache.hpp"
#include "kelvor/module_key.hpp"
#include "kelvor/paths.hpp"
#include "pypath.hpp"
#include "scan.hpp"
#include "setup_render.hpp"

#ifndef KELVOR_VERSION
#define KELVOR_VERSION "dev"
#endif

namespace nb = nanobind;
namespace paths = kelvor::paths;
namespace compile = kelvor::compile;

namespace {

constexpr const char* kTemplate = "setup_ext_template.j2";
constexpr std::size_t kFailureLines = 20;  // of a failing module's output, shown on standard error
constexpr const char* kBuildFailed = "构建 ext 失败，请查看日志信息。";

nb::handle g_module;  // this module; lives as long as the process

std::string env_value(const char* key) {
  nb::object v = nb::module_::import_("os").attr("environ").attr("get")(key);
  return v.is_none() ? std::string() : kelvor_py::path_from_py(v);
}

// One module to compile: where it comes from and where it lands.
struct ModuleJob {
  std::string source;          // as the start line shows it
  std::string qualified_name;  // pkg.sub.mod
  std::string dest_dir;        // <target>/tmp/ext/<key>
  std::string build_lib;       // as the template's `build_lib` gives it (serial builds)
};

struct BuildSettings {
  std::size_t jobs = 1;
  std::optional<kelvor::cache::ModuleCache> cache;
  std::string key_base;  // digest of everything shared by the build's modules
};

std::size_t resolve_jobs(nb::handle jobs) {
  if (!jobs.is_none()) {
    if (nb::isinstance<nb::bool_>(jobs) || !nb::isinstance<nb::int_>(jobs))
      kelvor_py::raise_py(PyExc_TypeError, "jobs must be an int or None, not " + kelvor_py::type_name_of(jobs));
    long long n = nb::cast<long long>(jobs);
    if (n < 1) throw nb::value_error("jobs 必须为正整数");
    return std::size_t(n);
  }
  const std::string from_env = env_value("KELVOR_BUILD_JOBS");
  if (!from_env.empty()) {
    auto n = compile::parse_jobs(from_env);
    if (!n) throw nb::value_error("KELVOR_BUILD_JOBS 必须为正整数");
    return *n;
  }
  const std::string hosts = env_value("DISTCC_HOSTS");
  nb::gil_scoped_release unlocked;
  return compile::usable_cpus() + compile::distcc_slots(hosts);
}

// The part of every module's cache key that the whole build shares ("" when
// it cannot be made: that build runs without the cache).
std::string shared_key(const std::string& python, std::vector<std::string> declaration_files,
                       const std::string& decl_root) {
  compile::KeyInputs in;
  in.toolkit_version = KELVOR_VERSION;
  try {
    nb::object env = g_module.attr("_env");
    in.template_text = kelvor_py::utf8_of(env.attr("loader").attr("get_source")(env, kTemplate)[0]);
  } catch (nb::python_error&) {
    return {};  // the compile's own rendering reports it
  }
  for (const char* k : {"CC", "CFLAGS", "CPPFLAGS", "LDFLAGS", "LDSHARED", "KELVOR_BUILD_DEBUG"})
    in.settings.emplace_back(k, env_value(k));
  in.declaration_files = std::move(declaration_files);
  in.declaration_root = decl_root;
  nb::gil_scoped_release unlocked;
  return compile::shared_key(python, std::move(in));
}

BuildSettings settings_for(const std::string& python, nb::handle jobs, std::vector<std::string> declaration_files,
                           const std::string& decl_root) {
  BuildSettings s;
  s.jobs = resolve_jobs(jobs);
  const std::string root =
      compile::cache_root(env_value("KELVOR_BUILD_CACHE"), env_value("XDG_CACHE_HOME"), env_value("HOME"));
  if (root.empty()) return s;
  std::uint64_t max_bytes = compile::kDefaultCacheBytes;
  const std::string size = env_value("KELVOR_BUILD_CACHE_SIZE");
  if (!size.empty()) {
    auto v = compile::parse_size(size);
    if (!v) throw nb::value_error("KELVOR_BUILD_CACHE_SIZE 必须为字节数（可带 K/M/G 单位）");
    max_bytes = *v;
  }
  s.key_base = shared_key(python, std::move(declaration_files), decl_root);
  if (!s.key_base.empty()) s.cache.emplace(root, max_bytes);
  return s;
}

bool is_declaration(const std::string& file) { return file.ends_with(".pxd") || file.ends_with(".pxi"); }

// Compiles `modules` (with the plain files of `copies` copied in between, in
// scan order) and raises the first failure in scan order.
// Progress goes to standard error, modules named below `shown_root`.
void compile_all(nb::handle name, nb::handle python, const std::string& target, std::vector<compile::Task> tasks,
                 const std::vector<ModuleJob>& modules, const std::vector<std::size_t>& module_of,
                 BuildSettings& settings, nb::handle progress, const std::string& shown_root) {
  const std::string py = kelvor_py::path_from_py(python);
  const std::string tmp_dir = paths::join(target, "tmp");
  const std::string tmp_abs = paths::abspath(tmp_dir);
  const bool serial = settings.jobs == 1;
  nb::object python_obj = nb::borrow(python);

  // With one child at a time: tmp/setup.py, tmp/build and the module straight
  // into its folder, as always. Otherwise each running child has a folder of
  // its own, tmp/job<N> (setup.py, build/, out/), and its module is moved to
  // its folder when it has ended.
  auto slot_dir = [&](std::size_t slot) { return paths::join(tmp_abs, "job" + std::to_string(slot)); };
  compile::Options opts;
  opts.jobs = settings.jobs;
  opts.log_path = kelvor_py::build_log_path("ext", kelvor_py::path_from_py(name));
  opts.cache = settings.cache ? &*settings.cache : nullptr;
  if (env_value("KELVOR_BUILD_FORK_SERVER") != "off") opts.warm_modules = compile::compile_tool_modules();
  opts.capture_path = [&](std::size_t slot) { return paths::join(slot_dir(slot), "output.log"); };
  opts.assign_slot = [&](compile::Task& t, std::size_t slot) {
    const ModuleJob& m = modules[module_of[std::size_t(&t - tasks.data())]];
    const std::string work = serial ? tmp_abs : slot_dir(slot);
    const std::string build_dir = paths::join(work, "build");
    t.out_dir = serial ? m.dest_dir : paths::join(work, "out");
    t.cwd = work;
    t.script_path = paths::join(work, "setup.py");
    t.argv = {py, "setup.py", "build_ext"};
    kelvor::fs::make_dirs(build_dir);
    if (!serial) kelvor::build::remove_tree_if_exists(t.out_dir);  // the child's module must be its only entry
    nb::gil_scoped_acquire locked;
    nb::dict context;
    context["name"] = kelvor_py::path_to_py(paths::strip_ext(paths::basename(m.source)));
    context["source"] = kelvor_py::path_to_py(paths::abspath(m.source));
    context["build_dir"] = kelvor_py::path_to_py(build_dir);
    context["build_lib"] = kelvor_py::path_to_py(serial ? m.build_lib : t.out_dir);
    context["completed_path"] = kelvor_py::path_to_py(paths::abspath(t.out_dir));
    context["qualified_name"] = kelvor_py::path_to_py(m.qualified_name);
    t.script_text = kelvor_py::render_setup(g_module, context);
  };
  // For a failing module's output: where each child wrote. With one child at
  // a time it appends to the log itself (from the log's size when it
  // started); otherwise into its slot's capture file.
  std::vector<std::size_t> slot_of(tasks.size(), 0);
  std::vector<std::uint64_t> log_size_at_start(tasks.size(), 0);
  const auto assign = opts.assign_slot;
  opts.assign_slot = [&, assign](compile::Task& t, std::size_t slot) {
    slot_of[std::size_t(&t - tasks.data())] = slot;
    assign(t, slot);
  };
  auto shown = [&](const std::string& source) {
    return source.starts_with(shown_root + "/") ? source.substr(shown_root.size() + 1) : paths::basename(source);
  };
  kelvor::progress::Reporter reporter = kelvor_py::stderr_reporter();
  std::size_t module_count = 0;
  for (const auto& t : tasks) module_count += t.argv.empty() ? 0 : 1;
  reporter.begin(module_count);

  opts.on_event = [&](const compile::Event& ev) {
    const ModuleJob& m = modules[module_of[ev.index]];
    const std::string name_shown = shown(m.source);
    if (ev.kind == compile::EventKind::started && serial)
      log_size_at_start[ev.index] = kelvor::progress::file_size(opts.log_path);
    if (ev.kind == compile::EventKind::failed) {
      const std::string output = serial ? kelvor::progress::read_from(opts.log_path, log_size_at_start[ev.index])
                                        : kelvor::progress::read_from(opts.capture_path(slot_of[ev.index]), 0);
      reporter.failed(name_shown, kelvor::progress::tail_lines(output, kFailureLines), paths::abspath(opts.log_path));
    }
    nb::gil_scoped_acquire locked;
    nb::str source = kelvor_py::path_to_py(m.source);
    if (ev.kind == compile::EventKind::started) {
      reporter.hide();  // the start line goes below the status line, not into it
      kelvor_py::print_line(nb::str("开始构建 ext {}，解析器：{} ......").attr("format")(source, python_obj));
      reporter.started(name_shown);
    } else if (ev.kind == compile::EventKind::finished) {
      reporter.finished(name_shown, ev.seconds, ev.cached);
    }
    if (!progress.is_none()) {
      const char* kind = ev.kind == compile::EventKind::started    ? "started"
                         : ev.kind == compile::EventKind::finished ? "finished"
                                                                   : "failed";
      progress(kind, source, ev.cached, ev.seconds);
    }
  };

  compile::Outcome outcome;
  {
    nb::gil_scoped_release unlocked;
    outcome = compile::run(tasks, opts);
    if (opts.cache) opts.cache->trim();
  }
  if (outcome.ok) {
    reporter.end();
    return;
  }
  reporter.hide();
  if (outcome.error) std::rethrow_exception(outcome.error);
  throw std::runtime_error(kBuildFailed);
}

// A module task; its child, script and folders are filled in when it starts.
compile::Task module_task(const ModuleJob& m, const BuildSettings& settings) {
  compile::Task t;
  t.argv = {"<assigned when started>"};
  t.dest_dir = m.dest_dir;
  if (!settings.key_base.empty())
    t.cache_key = compile::module_key(settings.key_base, m.qualified_name, paths::abspath(m.source));
  return t;
}

// `_build_file`: one compile, as the tree build runs it with one job and no
// cache. `child_dir` is the module's package folder below tmp/ext, so it
// also gives the module's package ("" for a top-level module).
void build_file(nb::handle name, nb::handle source, nb::handle python, nb::handle target_path,
                nb::handle child_dir) {
  const std::string target = kelvor_py::path_from_py(target_path);
  const std::string src = kelvor_py::path_from_py(source);
  const std::string key = kelvor_py::path_from_py(child_dir);
  const std::string tmp_dir = paths::join(target, "tmp");
  ModuleJob m{src, kelvor::build::qualified_module_name(key, src), paths::join(tmp_dir, "ext", key),
              paths::join(tmp_dir, "ext", key)};
  {
    nb::gil_scoped_release unlocked;
    for (const auto& d : {tmp_dir, paths::join(tmp_dir, "build"), m.dest_dir}) kelvor::fs::make_dirs(d);
  }
  BuildSettings serial;
  std::vector<compile::Task> tasks{module_task(m, serial)};
  compile_all(name, python, target, std::move(tasks), {m}, {0}, serial, nb::none(), paths::dirname(paths::abspath(src)));
}

// The compiled module's file: the one entry of its fresh output folder.
std::string compiled_module_in(const std::string& dir) {
  std::vector<std::string> names;
  {
    nb::gil_scoped_release unlocked;
    names = kelvor::fs::list_dir(dir);
  }
  if (names.empty()) throw nb::index_error("list index out of range");
  return names.front();
}

nb::object build_tree(nb::handle name, nb::handle python, const std::string& src, const std::string& target,
                      const std::string& ext_tmp, nb::handle jobs, nb::handle progress) {
  const std::string name_s = kelvor_py::path_from_py(name);
  const std::string root = paths::abspath(src);
  std::vector<kelvor::build::Step> steps;
  {
    nb::gil_scoped_release unlocked;
    kelvor::ScanOptions opts = kelvor::package_scan_options();
    // An output directory inside the package must not feed the build its own results.
    opts.skip_paths = kelvor::build::output_dirs(paths::abspath(target), name_s);
    steps = kelvor::build::plan_steps(root, kelvor::scan_tree(root, opts));
  }
  std::vector<std::string> declarations;
  for (const auto& s : steps)
    if (is_declaration(s.file)) declarations.push_back(s.source);
  BuildSettings settings = settings_for(kelvor_py::path_from_py(python), jobs, declarations, paths::dirname(root));

  const std::string tmp_dir = paths::join(target, "tmp");
  std::vector<compile::Task> tasks;
  std::vector<ModuleJob> modules;
  std::vector<std::size_t> module_of;
  for (const auto& step : steps) {
    if (step.compile) {
      const std::string build_lib = paths::join(tmp_dir, "ext", step.key);
      modules.push_back({step.source, kelvor::build::qualified_module_name(step.key, step.file), build_lib, build_lib});
      tasks.push_back(module_task(modules.back(), settings));
      module_of.push_back(modules.size() - 1);
    } else {
      compile::Task copy;
      copy.copy_from = step.source;
      copy.copy_to = paths::join(ext_tmp, step.key, step.file);
      tasks.push_back(std::move(copy));
      module_of.push_back(0);
    }
  }
  // A folder per child only pays when there are children to run side by side.
  settings.jobs = std::max<std::size_t>(1, std::min(settings.jobs, modules.size()));
  if (!modules.empty()) {
    nb::gil_scoped_release unlocked;
    kelvor::fs::make_dirs(paths::join(tmp_dir, "build"));
  }
  compile_all(name, python, target, std::move(tasks), modules, module_of, settings, progress, root);
  const std::string ext_path = paths::join(target, "ext", name_s);
  {
    nb::gil_scoped_release unlocked;
    kelvor::build::replace_tree(paths::join(ext_tmp, name_s), ext_path);
  }
  return kelvor_py::path_to_py(ext_path);
}

nb::object build_cython_extensions(nb::handle sources, nb::handle name, nb::handle python, nb::handle target_path,
                                   nb::handle clear, nb::handle jobs, nb::handle progress) {
  const std::string src = kelvor_py::path_from_py(sources);
  if (!kelvor::fs::exists(src)) throw nb::value_error(kelvor_py::messages::kBadSources);
  const std::string target = kelvor_py::path_from_py(target_path);
  const std::string tmp_base = paths::join(target, "tmp");
  return kelvor_py::with_work_folder(tmp_base, kelvor_py::truthy(clear), [&]() -> nb::object {
    const std::string ext_tmp = paths::join(tmp_base, "ext");
    const std::string name_s = kelvor_py::path_from_py(name);
    {
      nb::gil_scoped_release unlocked;
      kelvor::fs::make_dirs(ext_tmp);
      // What an earlier build with `clear` false staged here would otherwise
      // carry files and modules since removed from the sources into this result.
      kelvor::build::remove_tree_if_exists(paths::join(ext_tmp, name_s));
    }
    if (!kelvor::fs::is_file(src)) return build_tree(name, python, src, target, ext_tmp, jobs, progress);

    // A file given alone is a top-level module: its bare name. Declarations
    // beside it belong to it.
    const std::string out_dir = paths::join(ext_tmp, name_s);
    const std::string dir = paths::dirname(paths::abspath(src));
    std::vector<std::string> declarations;
    for (const auto& f : kelvor::fs::list_dir(dir))
      if (is_declaration(f)) declarations.push_back(paths::join(dir, f));
    BuildSettings settings = settings_for(kelvor_py::path_from_py(python), jobs, declarations, dir);
    settings.jobs = 1;
    ModuleJob m{src, kelvor::build::qualified_module_name("", paths::basename(src)), out_dir, out_dir};
    {
      nb::gil_scoped_release unlocked;
      for (const auto& d : {paths::join(tmp_base, "build"), out_dir}) kelvor::fs::make_dirs(d);
    }
    compile_all(name, python, target, {module_task(m, settings)}, {m}, {0}, settings, progress, dir);
    const std::string module_file = compiled_module_in(out_dir);
    const std::string dst = paths::join(target, module_file);
    {
      nb::gil_scoped_release unlocked;
      kelvor::fs::copy_file(paths::join(out_dir, module_file), dst);
    }
    return kelvor_py::path_to_py(dst);
  });
}

}  // namespace

NB_MODULE(belmith, m) {
  kelvor_py::register_error_translators();
  g_module = m;

  nb::module_ os = nb::module_::import_("os");
  // Read by the Windows compiler set-up of setuptools: use the compiler the
  // environment provides. Every child build inherits them.
  nb::object environ = os.attr("environ");
  environ.attr("__setitem__")("DISTUTILS_USE_SDK", "1");
  environ.attr("__setitem__")("MSSdk", "1");

  kelvor_py::def_setup_rendering(m, kTemplate);
  kelvor_py::def_change_dir<0>(m);
  kelvor_py::def_path_file_dict(m);

  // Defaults are taken once, when the module is loaded.
  nb::object default_python = nb::module_::import_("sys").attr("executable");
  nb::object default_target = os.attr("getcwd")();

  m.def("build_cython_extensions", &build_cython_extensions, nb::arg("sources"), nb::arg("name"),
        nb::arg("python") = default_python, nb::arg("target_path") = default_target,
        nb::arg("clear").none() = true, nb::kw_only(), nb::arg("jobs").none() = nb::none(),
        nb::arg("progress").none() = nb::none(),
        "Compile every module of the package `sources` (or the single file) into an extension module;\n"
        "returns <target_path>/ext/<name> (or <target_path>/<module file>).\n\n"
        "jobs: compiles running at once (None: KELVOR_BUILD_JOBS, else the usable CPUs plus distcc's slots).\n"
        "progress: called as progress(event, source, cached, seconds) with event \"started\", \"finished\"\n"
        "or \"failed\", in the calling thread; modules taken from the cache finish with cached true.");
  m.def("_build_file", &build_file, nb::arg("name"), nb::arg("source"), nb::arg("python") = default_python,
        nb::arg("target_path") = default_target, nb::arg("child_dir") = "",
        "Compile one source file into <target_path>/tmp/ext/<child_dir>.");
}
