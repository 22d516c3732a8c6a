// Module belmith: the extension builder. Compiles every module of a package
// tree into an extension module, one child process per file, each through a
// setup script rendered from "setup_ext_template.j2", and lays the results out
// as a copy of the package.
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "build_log.hpp"
#include "cwd_scope.hpp"
#include "errors.hpp"
#include "messages.hpp"
#include "work_folder.hpp"
#include "kelvor/build_tree.hpp"
#include "kelvor/fs.hpp"
#include "kelvor/paths.hpp"
#include "kelvor/process.hpp"
#include "pypath.hpp"
#include "scan.hpp"
#include "setup_render.hpp"

namespace nb = nanobind;
namespace paths = kelvor::paths;

namespace {

constexpr const char* kTemplate = "setup_ext_template.j2";
constexpr const char* kBuildFailed = "构建 ext 失败，请查看日志信息。";

nb::handle g_module;  // this module; lives as long as the process

// Compiles `source` as the module `qualified_name` into
// "<target_path>/tmp/ext/<child_dir>". The child runs in "<target_path>/tmp"
// with absolute paths, so relative arguments mean the caller's working
// directory, and the caller's working directory is never changed.
void compile_module(nb::handle name, nb::handle source, nb::handle python, nb::handle target_path,
                    nb::handle child_dir, const std::string& qualified_name) {
  const std::string name_s = kelvor_py::path_from_py(name);
  const std::string src = kelvor_py::path_from_py(source);
  const std::string py = kelvor_py::path_from_py(python);
  const std::string target = kelvor_py::path_from_py(target_path);
  const std::string tmp_dir = paths::join(target, "tmp");
  const std::string build_dir = paths::join(tmp_dir, "build");
  const std::string build_lib = paths::join(tmp_dir, "ext", kelvor_py::path_from_py(child_dir));
  {
    nb::gil_scoped_release unlocked;
    for (const auto* d : {&tmp_dir, &build_dir, &build_lib}) kelvor::fs::make_dirs(*d);
  }

  nb::dict context;
  context["name"] = kelvor_py::path_to_py(paths::strip_ext(paths::basename(src)));
  context["source"] = kelvor_py::path_to_py(paths::abspath(src));
  context["build_dir"] = kelvor_py::path_to_py(paths::abspath(build_dir));
  context["build_lib"] = kelvor_py::path_to_py(build_lib);
  context["completed_path"] = kelvor_py::path_to_py(paths::abspath(build_lib));
  context["qualified_name"] = kelvor_py::path_to_py(qualified_name);
  const std::string setup_code = kelvor_py::render_setup(g_module, context);
  const std::string setup_path = paths::join(tmp_dir, "setup.py");
  {
    nb::gil_scoped_release unlocked;
    kelvor::fs::write_file(setup_path, setup_code);
  }

  kelvor_py::print_line(nb::str("开始构建 ext {}，解析器：{} ......").attr("format")(source, python));
  const std::string log = kelvor_py::build_log_path("ext", name_s);
  kelvor::process::Status status;
  {
    nb::gil_scoped_release unlocked;
    status = kelvor::process::run_logged({py, "setup.py", "build_ext"}, paths::abspath(tmp_dir), log);
  }
  if (status != 0) throw std::runtime_error(kBuildFailed);
}

// `_build_file`: `child_dir` is the module's package folder below tmp/ext, so
// it also gives the module's package ("" for a top-level module).
void build_file(nb::handle name, nb::handle source, nb::handle python, nb::handle target_path,
                nb::handle child_dir) {
  const std::string qualified = kelvor::build::qualified_module_name(kelvor_py::path_from_py(child_dir),
                                                                     kelvor_py::path_from_py(source));
  compile_module(name, source, python, target_path, child_dir, qualified);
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

nb::object build_tree(nb::handle name, nb::handle python, nb::handle target_path,
                      const std::string& src, const std::string& target, const std::string& ext_tmp) {
  const std::string name_s = kelvor_py::path_from_py(name);
  const std::string root = paths::abspath(src);
  std::vector<kelvor::build::Step> steps;
  {
    nb::gil_scoped_release unlocked;
    kelvor::ScanOptions opts;
    opts.skip_dirs = {"__pycache__"};
    opts.skip_files = {"setup.py"};
    // An output directory inside the package must not feed the build its own results.
    opts.skip_paths = kelvor::build::output_dirs(paths::abspath(target), name_s);
    steps = kelvor::build::plan_steps(root, kelvor::scan_tree(root, opts));
  }
  for (const auto& step : steps) {
    if (step.compile) {
      compile_module(name, kelvor_py::path_to_py(step.source), python, target_path, kelvor_py::path_to_py(step.key),
                     kelvor::build::qualified_module_name(step.key, step.file));
    } else {
      nb::gil_scoped_release unlocked;
      kelvor::build::copy_step(step, ext_tmp);
    }
  }
  const std::string ext_path = paths::join(target, "ext", name_s);
  {
    nb::gil_scoped_release unlocked;
    kelvor::build::replace_tree(paths::join(ext_tmp, name_s), ext_path);
  }
  return kelvor_py::path_to_py(ext_path);
}

nb::object build_cython_extensions(nb::handle sources, nb::handle name, nb::handle python, nb::handle target_path,
                                   nb::handle clear) {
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
    if (kelvor::fs::is_file(src)) {
      // A file given alone is a top-level module: its bare name.
      compile_module(name, sources, python, target_path, name,
                     kelvor::build::qualified_module_name("", paths::basename(src)));
      const std::string out_dir = paths::join(ext_tmp, name_s);
      const std::string module_file = compiled_module_in(out_dir);
      const std::string dst = paths::join(target, module_file);
      {
        nb::gil_scoped_release unlocked;
        kelvor::fs::copy_file(paths::join(out_dir, module_file), dst);
      }
      return kelvor_py::path_to_py(dst);
    } else {
      return build_tree(name, python, target_path, src, target, ext_tmp);
    }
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
        nb::arg("clear").none() = true,
        "Compile every module of the package `sources` (or the single file) into an extension module;\n"
        "returns <target_path>/ext/<name> (or <target_path>/<module file>).");
  m.def("_build_file", &build_file, nb::arg("name"), nb::arg("source"), nb::arg("python") = default_python,
        nb::arg("target_path") = default_target, nb::arg("child_dir") = "",
        "Compile one source file into <target_path>/tmp/ext/<child_dir>.");
}
