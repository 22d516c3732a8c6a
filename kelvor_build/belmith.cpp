// Module belmith: the extension builder. Compiles every module of a package
// tree into an extension module, one child process per file (up to `jobs` at
// once), each through a setup script rendered from "setup_ext_template.j2",
// reuses modules compiled before from the module cache, and lays the results
// out as a copy of the package. The build itself is the core's
// (kelvor/extension_build.hpp); this module adapts the arguments and gives
// it the Python side: the rendering, the start lines, the caller's progress
// callback. It also holds the package's BuildError.
#include <nanobind/nanobind.h>

#include <optional>
#include <string>

#include "build_error.hpp"
#include "build_log.hpp"
#include "cwd_scope.hpp"
#include "errors.hpp"
#include "messages.hpp"
#include "progress_stderr.hpp"
#include "work_folder.hpp"
#include "kelvor/extension_build.hpp"
#include "kelvor/fork_server.hpp"
#include "kelvor/fs.hpp"
#include "kelvor/paths.hpp"
#include "pypath.hpp"
#include "scan.hpp"
#include "setup_render.hpp"

namespace nb = nanobind;
namespace compile = kelvor::compile;

namespace {

constexpr const char* kTemplate = "setup_ext_template.j2";
constexpr const char* kBuildFailed = "构建 ext 失败，请查看日志信息。";

nb::handle g_module;  // this module; lives as long as the process

const char* build_failed(const kelvor::process::Failure&) { return kBuildFailed; }

// The values of what a build reads from the environment.
compile::Environment environment() {
  compile::Environment env;
  for (const auto& key : compile::environment_names()) env[key] = kelvor_py::environ_get(key.c_str()).value_or("");
  return env;
}

// The template's text, part of every cache key; nullopt when it cannot be
// read (the compile's own rendering reports it).
std::optional<std::string> template_text() {
  try {
    nb::object env = g_module.attr("_env");
    return kelvor_py::utf8_of(env.attr("loader").attr("get_source")(env, kTemplate)[0]);
  } catch (nb::python_error&) {
    return std::nullopt;
  }
}

std::optional<long long> jobs_from_py(nb::handle jobs) {
  if (jobs.is_none()) return std::nullopt;
  if (nb::isinstance<nb::bool_>(jobs) || !nb::isinstance<nb::int_>(jobs))
    kelvor_py::raise_py(PyExc_TypeError, "jobs must be an int or None, not " + kelvor_py::type_name_of(jobs));
  return nb::cast<long long>(jobs);
}

// A build of `name` for `python` into `target`, whose callbacks render this
// module's template, print the start lines and call `progress` (None: not).
// The handles must outlive the build.
compile::Request request(nb::handle name, nb::handle python, const std::string& target, nb::handle progress,
                         kelvor::progress::Reporter& reporter) {
  compile::Request req;
  req.python = kelvor_py::path_from_py(python);
  req.target = target;
  req.name = kelvor_py::path_from_py(name);
  req.log_path = kelvor_py::build_log_path("ext", req.name);
  req.reporter = &reporter;
  req.hooks.render = [](const compile::Script& s) {
    nb::gil_scoped_acquire locked;
    nb::dict context;
    context["name"] = kelvor_py::path_to_py(s.name);
    context["source"] = kelvor_py::path_to_py(s.source);
    context["build_dir"] = kelvor_py::path_to_py(s.build_dir);
    context["build_lib"] = kelvor_py::path_to_py(s.build_lib);
    context["completed_path"] = kelvor_py::path_to_py(s.completed_path);
    context["qualified_name"] = kelvor_py::path_to_py(s.module.qualified_name);
    return kelvor_py::render_setup(g_module, context);
  };
  req.hooks.start_line = [python](const compile::Module& m) {
    nb::gil_scoped_acquire locked;
    kelvor_py::print_line(nb::str("开始构建 ext {}，解析器：{} ......").attr("format")(kelvor_py::path_to_py(m.source), python));
  };
  if (!progress.is_none())
    req.hooks.progress = [progress](const compile::Module& m, const compile::Event& ev) {
      nb::gil_scoped_acquire locked;
      const char* kind = ev.kind == compile::EventKind::started    ? "started"
                         : ev.kind == compile::EventKind::finished ? "finished"
                                                                   : "failed";
      progress(kind, kelvor_py::path_to_py(m.source), ev.cached, ev.seconds);
    };
  return req;
}

// `_build_file`: one compile, as the tree build runs it with one job and no
// cache. `child_dir` is the module's package folder below tmp/ext, so it
// also gives the module's package ("" for a top-level module).
void build_file(nb::handle name, nb::handle source, nb::handle python, nb::handle target_path,
                nb::handle child_dir) {
  const std::string target = kelvor_py::path_from_py(target_path);
  const std::string src = kelvor_py::path_from_py(source);
  const std::string key = kelvor_py::path_from_py(child_dir);
  kelvor::progress::Reporter reporter = kelvor_py::stderr_reporter();
  const compile::Request req = request(name, python, target, nb::none(), reporter);
  kelvor_py::run_build(g_module, build_failed, [&] { compile::build_file(req, src, key); });
}

nb::object build_cython_extensions(nb::handle sources, nb::handle name, nb::handle python, nb::handle target_path,
                                   nb::handle clear, nb::handle jobs, nb::handle progress) {
  const std::string src = kelvor_py::path_from_py(sources);
  if (!kelvor::fs::exists(src)) throw nb::value_error(kelvor_py::messages::kBadSources);
  const std::string target = kelvor_py::path_from_py(target_path);
  return kelvor_py::with_work_folder(kelvor::paths::join(target, "tmp"), kelvor_py::truthy(clear), [&]() -> nb::object {
    kelvor::progress::Reporter reporter = kelvor_py::stderr_reporter();
    compile::Request req = request(name, python, target, progress, reporter);
    req.jobs = jobs_from_py(jobs);
    req.env = environment();
    req.template_text = template_text();
    return kelvor_py::path_to_py(
        kelvor_py::run_build(g_module, build_failed, [&] { return compile::build_extensions(req, src); }));
  });
}

}  // namespace

NB_MODULE(belmith, m) {
  kelvor_py::register_error_translators();
  g_module = m;
  kelvor_py::def_build_error(m);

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
        "or \"failed\", in the calling thread; modules taken from the cache finish with cached true.\n"
        "A failing compile raises BuildError (a RuntimeError) naming its command, folder, status and log.");
  m.def("_build_file", &build_file, nb::arg("name"), nb::arg("source"), nb::arg("python") = default_python,
        nb::arg("target_path") = default_target, nb::arg("child_dir") = "",
        "Compile one source file into <target_path>/tmp/ext/<child_dir>.");
  m.def("_release_fork_servers", &kelvor::process::release_servers,
        "End the warm compile interpreters kept for the next build (the next one starts afresh).");
}
