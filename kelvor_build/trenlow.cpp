// Module trenlow: the wheel builder. Packs one package folder into a wheel
// for the running platform and a chosen interpreter: a work copy, a setup
// script rendered from "setup_wheel_template.j2", and `python -m build --wheel`.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <sys/utsname.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "build_log.hpp"
#include "cwd_scope.hpp"
#include "errors.hpp"
#include "messages.hpp"
#include "work_folder.hpp"
#include "kelvor/build_tree.hpp"
#include "kelvor/fs.hpp"
#include "kelvor/os_error.hpp"
#include "kelvor/package_defaults.hpp"
#include "kelvor/paths.hpp"
#include "kelvor/process.hpp"
#include "pypath.hpp"
#include "setup_render.hpp"

namespace nb = nanobind;
namespace paths = kelvor::paths;

namespace {

constexpr const char* kTemplate = "setup_wheel_template.j2";
constexpr const char* kBuildFailed = "构建 wheel 失败，请查看日志信息。";
constexpr const char* kNoWheel = "未找到生成的 .whl 文件";

nb::handle g_module;  // this module; lives as long as the process

// The processor as wheel platform tags spell it on each system.
nb::dict platform_map() {
  struct utsname u;
  std::string machine = ::uname(&u) == 0 ? u.machine : "x86_64";
  bool arm64 = machine == "aarch64" || machine == "arm64";
  nb::dict map;
  map["win32"] = nb::make_tuple(arm64 ? "win_arm64" : "win_amd64", "Microsoft :: Windows");
  map["darwin"] = nb::make_tuple("macosx_10_9_" + (arm64 ? std::string("arm64") : machine), "MacOS :: MacOS X");
  map["linux"] = nb::make_tuple("manylinux2014_" + machine, "POSIX :: Linux");
  return map;
}

nb::object get_platform_info() {
  nb::object platform = nb::module_::import_("sys").attr("platform");
  nb::object map = g_module.attr("_PLATFORM_MAP");
  int found = PySequence_Contains(map.ptr(), platform.ptr());
  if (found < 0) throw nb::python_error();
  if (found) return map[platform];
  return nb::make_tuple("any", "OS Independent");
}

// "Python 3.13.1" -> {"3", "13"}: the first two parts of the second word.
std::vector<std::string> probe_version(const std::string& python) {
  kelvor::process::Captured probe;
  {
    nb::gil_scoped_release unlocked;
    probe = kelvor::process::run_capture({python, "--version"});
  }
  nb::list words = nb::cast<nb::list>(nb::str(probe.out.c_str()).attr("split")());
  if (nb::len(words) < 2) throw nb::index_error("list index out of range");
  nb::list parts = nb::cast<nb::list>(nb::str(words[1]).attr("split")("."));
  std::vector<std::string> out;
  for (size_t i = 0; i < nb::len(parts) && i < 2; ++i) out.push_back(nb::cast<std::string>(parts[i]));
  return out;
}

// Whether `python` already has what the rendered script needs to build
// (setuptools and wheel). Then the build front end runs without creating and
// filling an isolated environment from the package index for every wheel.
// Asked once per interpreter and process.
bool builds_without_isolation(const std::string& python) {
  static std::mutex lock;
  static std::map<std::string, bool> known;
  std::lock_guard<std::mutex> hold(lock);
  auto it = known.find(python);
  if (it != known.end()) return it->second;
  bool has = false;
  try {
    has = kelvor::process::run_capture({python, "-c", "import setuptools, wheel"}).status == 0;
  } catch (const kelvor::OsError&) {
    // Not startable: the build below reports it.
  }
  known[python] = has;
  return has;
}

// kwargs[key] when present and true, else the default.
nb::object meta(const nb::kwargs& kwargs, const char* key, nb::handle fallback) {
  if (kwargs.contains(key)) {
    nb::object v = kwargs[key];
    if (kelvor_py::truthy(v)) return v;
  }
  return nb::borrow(fallback);
}

std::string join_parts(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

nb::object build_cython_wheel(nb::handle sources, nb::handle name, nb::handle python, nb::handle target_path,
                              nb::handle clear, nb::kwargs kwargs) {
  const std::string src = kelvor_py::path_from_py(sources);
  if (!kelvor::fs::exists(src)) throw nb::value_error(kelvor_py::messages::kBadSources);
  nb::tuple plat = nb::cast<nb::tuple>(g_module.attr("_get_platform_info")());
  const std::string py = kelvor_py::path_from_py(python);
  const std::vector<std::string> py_version = probe_version(py);
  const std::string name_s = kelvor_py::path_from_py(name);
  const std::string target = kelvor_py::path_from_py(target_path);
  const std::string tmp_path = paths::join(target, "tmp");
  return kelvor_py::with_work_folder(tmp_path, kelvor_py::truthy(clear), [&]() -> nb::object {
    // The copy is packed from a folder that no import can name: in the
    // work folder itself (first on the build tools' sys.path) a package
    // named like one of their modules (build, pip, packaging, ...) would
    // run in their place.
    const std::string package_root = paths::join(tmp_path, "package-src");
    const std::string tmp_dist_path = paths::join(package_root, name_s);
    const std::string dist_path = paths::join(tmp_path, "dist");
    {
      nb::gil_scoped_release unlocked;
      kelvor::fs::make_dirs(package_root);
      kelvor::build::remove_tree_if_exists(tmp_dist_path);
      // Build outputs inside the package are not packed into it.
      kelvor::fs::copy_tree(src, tmp_dist_path, kelvor::build::output_dirs(paths::abspath(target), name_s));
      // Wheels of an earlier build with `clear` false would be mistaken for this one's.
      kelvor::build::remove_tree_if_exists(dist_path);
    }

    nb::dict context;
    context["name"] = name;
    context["version"] = meta(kwargs, "version", nb::str(kelvor::defaults::kVersion));
    context["author"] = meta(kwargs, "author", nb::str(kelvor::defaults::kAuthor));
    context["author_email"] = meta(kwargs, "author_email", nb::str(kelvor::defaults::kAuthorEmail));
    context["description"] = meta(kwargs, "description", name);
    context["long_description"] = meta(kwargs, "long_description", name);
    context["long_description_content_type"] =
        meta(kwargs, "long_description_content_type", nb::str(kelvor::defaults::kLongDescriptionContentType));
    context["url"] = meta(kwargs, "url", nb::str(kelvor::defaults::kUrl));
    context["install_requires"] = meta(kwargs, "install_requires", nb::list());
    nb::dict all_files;
    nb::list star;
    star.append("*");
    all_files[""] = star;
    context["package_data"] = meta(kwargs, "package_data", all_files);
    // Absolute: the build front end runs in the work folder, not the caller's.
    context["package_find_path"] = kelvor_py::path_to_py(paths::abspath(package_root));
    context["package_include"] = kelvor_py::path_to_py(paths::basename(tmp_dist_path));
    context["python_version"] = join_parts(py_version, ".");
    context["operating_system"] = plat[1];
    context["plat_name"] = plat[0];
    context["python_tag"] = join_parts(py_version, "");
    context["entry_points"] = meta(kwargs, "entry_points", nb::dict());

    const std::string setup_code = kelvor_py::render_setup(g_module, context);
    {
      nb::gil_scoped_release unlocked;
      kelvor::fs::write_file(paths::join(tmp_path, "setup.py"), setup_code);
    }
    kelvor_py::print_line(nb::str("开始构建 wheel {}，解析器：{} ......").attr("format")(name, python));
    const std::string log = kelvor_py::build_log_path("wheel", name_s);
    kelvor::process::Status status;
    std::vector<std::string> names;
    {
      nb::gil_scoped_release unlocked;
      std::vector<std::string> argv = {py, "-m", "build", "--wheel"};
      if (builds_without_isolation(py)) argv.push_back("--no-isolation");
      status = kelvor::process::run_logged(argv, paths::abspath(tmp_path), log);
      if (status == 0) names = kelvor::fs::list_dir(dist_path);
    }
    if (status != 0) throw std::runtime_error(kBuildFailed);
    std::string wheel;
    for (const auto& n : names)
      if (n.ends_with(".whl")) {
        wheel = n;
        break;
      }
    if (wheel.empty()) kelvor_py::raise_py(PyExc_Exception, kNoWheel);

    const std::string whl_path = paths::join(target, "dist", name_s);
    {
      nb::gil_scoped_release unlocked;
      kelvor::fs::make_dirs(whl_path);
      kelvor::fs::copy_file(paths::join(dist_path, wheel), paths::join(whl_path, wheel));
    }
    return kelvor_py::path_to_py(paths::join(whl_path, wheel));
  });
}

}  // namespace

NB_MODULE(trenlow, m) {
  kelvor_py::register_error_translators();
  g_module = m;

  kelvor_py::def_setup_rendering(m, kTemplate);
  kelvor_py::def_change_dir<1>(m);
  m.attr("_PLATFORM_MAP") = platform_map();
  m.def("_get_platform_info", &get_platform_info,
        "(plat_name, operating_system) of the running platform; (\"any\", \"OS Independent\") elsewhere.");

  // Defaults are taken once, when the module is loaded.
  nb::object default_python = nb::module_::import_("sys").attr("executable");
  nb::object default_target = nb::module_::import_("os").attr("getcwd")();
  m.def("build_cython_wheel", &build_cython_wheel, nb::arg("sources"), nb::arg("name"),
        nb::arg("python") = default_python, nb::arg("target_path") = default_target,
        nb::arg("clear").none() = true, nb::arg("kwargs"),
        "Pack the package folder `sources` into a wheel for `python` and this platform;\n"
        "returns <target_path>/dist/<name>/<wheel file>.");
}
