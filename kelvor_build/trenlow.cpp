// Module trenlow: the wheel builder. Packs one package folder into a wheel
// for the running platform and a chosen interpreter: a work copy, a setup
// script rendered from "setup_wheel_template.j2", and `python -m build --wheel`.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>
#include <vector>

#include "build_error.hpp"
#include "build_log.hpp"
#include "cwd_scope.hpp"
#include "errors.hpp"
#include "messages.hpp"
#include "work_folder.hpp"
#include "kelvor/fs.hpp"
#include "kelvor/interpreters.hpp"
#include "kelvor/package_defaults.hpp"
#include "kelvor/paths.hpp"
#include "kelvor/wheel_build.hpp"
#include "pypath.hpp"
#include "setup_render.hpp"

namespace nb = nanobind;
namespace paths = kelvor::paths;

namespace {

constexpr const char* kTemplate = "setup_wheel_template.j2";
// Used by `failure_message` when the build command exits with a non-zero status.
constexpr const char* kBuildFailed = "构建 wheel 失败，请查看日志信息。";
// Used by `failure_message` when the command exits with status zero but leaves no `.whl` behind.
constexpr const char* kNoWheel = "未找到生成的 .whl 文件";

// Borrowed handle that is set at module init. Lookups go through it so that replaced module
// attributes such as `_PLATFORM_MAP` and `_get_platform_info` are the ones used.
nb::handle g_module;  // this module; lives as long as the process

// sys.platform -> (plat_name, operating_system) for this processor.
nb::dict platform_map() {
  // The keys are `sys.platform` values from the native tag table for the current machine. A later
  // tag with the same platform overwrites an earlier one.
  nb::dict map;
  for (const auto& t : kelvor::wheel::platform_tags(kelvor::wheel::machine()))
    map[t.platform.c_str()] = nb::make_tuple(t.plat_name, t.operating_system);
  return map;
}

nb::object get_platform_info() {
  nb::object platform = nb::module_::import_("sys").attr("platform");
  nb::object map = g_module.attr("_PLATFORM_MAP");
  // On a dict this tests the keys. A negative result means the lookup itself raised, for example
  // when a replaced map is not a container.
  int found = PySequence_Contains(map.ptr(), platform.ptr());
  if (found < 0) throw nb::python_error();
  if (found) return map[platform];
  return nb::make_tuple(kelvor::wheel::kAnyPlatform, kelvor::wheel::kAnyOperatingSystem);
}

// {"3", "13"} of the interpreter's "Python 3.13.1"; IndexError as indexing
// its words would give when it prints fewer than two.
std::vector<std::string> probe_version(const std::string& python) {
  std::optional<std::vector<std::string>> version;
  {
    nb::gil_scoped_release unlocked;
    version = kelvor::interpreters::ask_version(python);
  }
  // When the interpreter gives no usable version, the error matches what indexing a short word
  // list would have raised in Python.
  if (!version) throw nb::index_error("list index out of range");
  return *version;
}

// A non-zero status means the build command failed. Zero means it ran but no wheel was found.
const char* failure_message(const kelvor::process::Failure& f) { return f.status ? kBuildFailed : kNoWheel; }

// kwargs[key] when present and true, else the default.
nb::object meta(const nb::kwargs& kwargs, const char* key, nb::handle fallback) {
  // A key that is present but falsy, such as "" or [], still yields the fallback.
  if (kwargs.contains(key)) {
    nb::object v = kwargs[key];
    if (kelvor_py::truthy(v)) return v;
  }
  return nb::borrow(fallback);
}

std::string join_parts(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  // The separator goes before every part except the first: {"3","13"} joined with "." gives
  // "3.13", and with "" gives "313".
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

nb::object build_cython_wheel(nb::handle sources, nb::handle name, nb::handle python, nb::handle target_path,
                              nb::handle clear, nb::kwargs kwargs) {
  const std::string src = kelvor_py::path_from_py(sources);
  if (!kelvor::fs::exists(src)) throw nb::value_error(kelvor_py::messages::kBadSources);
  // The call goes through the module attribute, so a replaced `_get_platform_info` is used. The
  // result must be a tuple indexed as (plat_name, operating_system), or the cast throws.
  nb::tuple plat = nb::cast<nb::tuple>(g_module.attr("_get_platform_info")());
  const std::string py = kelvor_py::path_from_py(python);
  // The interpreter is probed before the work folder is entered, so a broken `python` raises
  // before anything is staged or cleared.
  const std::vector<std::string> py_version = probe_version(py);
  const std::string name_s = kelvor_py::path_from_py(name);
  const std::string target = kelvor_py::path_from_py(target_path);
  const kelvor::wheel::Folders folders = kelvor::wheel::folders(target, name_s);
  // `clear` is reduced to its truth value and passed on. The work folder is handled by
  // `with_work_folder` around the whole staging and build.
  return kelvor_py::with_work_folder(folders.work, kelvor_py::truthy(clear), [&]() -> nb::object {
    {
      nb::gil_scoped_release unlocked;
      // Staging copies sources into the folders computed above. Only `std::string` values are
      // used, so the GIL can be released.
      kelvor::wheel::stage(src, target, name_s, folders);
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
    // A fresh empty list is made on every call, so one build never shares a default with another.
    context["install_requires"] = meta(kwargs, "install_requires", nb::list());
    nb::dict all_files;
    nb::list star;
    star.append("*");
    // The default `package_data` {"": ["*"]} includes every file of every package.
    all_files[""] = star;
    context["package_data"] = meta(kwargs, "package_data", all_files);
    // Absolute: the build front end runs in the work folder, not the caller's.
    context["package_find_path"] = kelvor_py::path_to_py(paths::abspath(folders.package_root));
    context["package_include"] = kelvor_py::path_to_py(paths::basename(folders.package_copy));
    // For probed {"3","13"}, `python_version` is "3.13` and `python_tag` is "313".
    context["python_version"] = join_parts(py_version, ".");
    context["operating_system"] = plat[1];
    context["plat_name"] = plat[0];
    context["python_tag"] = join_parts(py_version, "");
    context["entry_points"] = meta(kwargs, "entry_points", nb::dict());

    // The setup script is rendered through the module, using the template registered by
    // `def_setup_rendering`.
    const std::string setup_code = kelvor_py::render_setup(g_module, context);
    {
      nb::gil_scoped_release unlocked;
      kelvor::fs::write_file(folders.setup_script, setup_code);
    }
    kelvor_py::print_line(nb::str("开始构建 wheel {}，解析器：{} ......").attr("format")(name, python));
    const std::string log = kelvor_py::build_log_path("wheel", name_s);
    // The lambda captures by reference and runs inside the work-folder scope. `run_build` maps a
    // failure through `failure_message`, and on success the wheel path is returned as a Python
    // path.
    return kelvor_py::path_to_py(kelvor_py::run_build(
        g_module, failure_message, [&] { return kelvor::wheel::build(py, target, name_s, folders, log); }));
  });
}

}  // namespace

NB_MODULE(trenlow, m) {
  kelvor_py::register_error_translators();
  // This must be set before any function that reads module attributes can be called.
  g_module = m;

  kelvor_py::def_setup_rendering(m, kTemplate);
  kelvor_py::def_change_dir<1>(m);
  // The map is computed once, at import, for the machine the module was loaded on.
  m.attr("_PLATFORM_MAP") = platform_map();
  m.def("_get_platform_info", &get_platform_info,
        "(plat_name, operating_system) of the running platform; (\"any\", \"OS Independent\") elsewhere.");

  // Defaults are taken once, when the module is loaded.
  nb::object default_python = nb::module_::import_("sys").attr("executable");
  // The current directory at import time becomes the default target. Later directory changes do
  // not move it.
  nb::object default_target = nb::module_::import_("os").attr("getcwd")();
  // `clear` accepts None, which is falsy, while the other named arguments do not. Extra keyword
  // arguments become metadata for the setup template.
  m.def("build_cython_wheel", &build_cython_wheel, nb::arg("sources"), nb::arg("name"),
        nb::arg("python") = default_python, nb::arg("target_path") = default_target,
        nb::arg("clear").none() = true, nb::arg("kwargs"),
        "Pack the package folder `sources` into a wheel for `python` and this platform;\n"
        "returns <target_path>/dist/<name>/<wheel file>. A failing build, or one that writes no wheel, raises\n"
        "BuildError naming its command, folder, status and log.");
}
