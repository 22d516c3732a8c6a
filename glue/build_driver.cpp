/*
 * Python-facing bodies of the build driver's methods, bound with nanobind. Configuration is read
 * with the mapping's get(), so absent keys become None. Builders are fetched as attributes of
 * `builders`, and later steps (_save_lib, _build_wheel, _upload_pypi) are called through `self`,
 * so each call sees whatever those names are bound to then. Native work that may take long (saving
 * sources, running twine, searching interpreters) runs with the GIL released. Every Python value
 * it needs is turned into std::string before the release.
 */
#include "build_driver.hpp"

#include <nanobind/stl/string.h>

#include <cstring>
#include <string>
#include <vector>

#include "errors.hpp"
#include "kelvor/build_tree.hpp"
#include "kelvor/fs.hpp"
#include "kelvor/interpreters.hpp"
#include "kelvor/os_error.hpp"
#include "kelvor/paths.hpp"
#include "kelvor/process.hpp"
#include "progress_stderr.hpp"
#include "pypath.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace kelvor_py::driver {

namespace {

// Uses get() rather than indexing, so a missing key yields None instead of KeyError.
nb::object get(nb::handle mapping, const char* key) { return mapping.attr("get")(key); }

// fn(**explicit, **extra) with Python's own rules for the second mapping:
// it must be a mapping, its keys strings, and none may repeat an explicit one.
nb::object call_with_extra(nb::handle builders, const char* fn_name, nb::dict explicit_kwargs, nb::handle extra) {
  nb::object fn = builders.attr(fn_name);
  // A nanobind handle copy refers to the same dict object, so keys from extra are added to
  // explicit_kwargs in place.
  nb::dict kwargs = explicit_kwargs;
  // PyMapping_Check also accepts sequences such as lists, so a keys() method is required as well.
  if (!PyMapping_Check(extra.ptr()) || !nb::hasattr(extra, "keys")) {
    throw nb::type_error((std::string(fn_name) + "() argument after ** must be a mapping, not " +
                          kelvor_py::type_name_of(extra))
                             .c_str());
  }
  for (nb::handle key : extra.attr("keys")()) {
    // The messages follow CPython's own wording for f(**x) errors.
    if (!nb::isinstance<nb::str>(key)) throw nb::type_error((std::string(fn_name) + "() keywords must be strings").c_str());
    if (kwargs.contains(key))
      throw nb::type_error((std::string(fn_name) + "() got multiple values for keyword argument '" +
                            std::string(nb::str(key).c_str()) + "'")
                               .c_str());
    // Values are fetched with extra[key], so the mapping's own __getitem__ decides them.
    kwargs[key] = extra[key];
  }
  // No positional arguments. A raised exception stays pending and is carried by python_error.
  PyObject* r = PyObject_Call(fn.ptr(), nb::tuple().ptr(), kwargs.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

nb::dict builder_kwargs(nb::handle sources, nb::handle name, nb::handle python, nb::handle target_path,
                        nb::handle clear) {
  nb::dict kw;
  kw["sources"] = sources;
  kw["name"] = name;
  // Left out when the handle is empty, so the builder's own default interpreter applies.
  if (python.is_valid()) kw["python"] = python;
  kw["target_path"] = target_path;
  kw["clear"] = clear;
  return kw;
}

bool is_self(nb::handle python_config) {
  // Only the exact string "self" matches. Non-strings and other strings do not.
  return nb::isinstance<nb::str>(python_config) && nb::cast<std::string>(python_config) == "self";
}

// python_config "all" stands for the interpreters found on this machine.
nb::object resolve_interpreters(nb::handle python_config) {
  // Every other value comes back unchanged, including None and lists.
  if (nb::isinstance<nb::str>(python_config) && nb::cast<std::string>(python_config) == "all") return find_interpreters();
  return nb::borrow(python_config);
}

nb::object setup_version(nb::handle setup_config) { return setup_config.attr("get")("version"); }

// twine from PATH; when the interpreter was started without its environment
// activated, the twine installed beside it.
std::string find_twine() {
  nb::object which = nb::module_::import_("shutil").attr("which")("twine");
  if (!which.is_none()) return nb::cast<std::string>(which);
  std::string exe = kelvor_py::path_from_py(nb::module_::import_("sys").attr("executable"));
  std::string beside = kelvor::paths::join(kelvor::paths::dirname(exe), "twine");
  // Falls back to bare "twine", leaving the lookup to process start; a failure there is handled in
  // upload_pypi.
  return kelvor::fs::is_file(beside) ? beside : "twine";
}

void flush_std_streams() {
  nb::module_ sys = nb::module_::import_("sys");
  for (const char* s : {"stdout", "stderr"}) {
    nb::object stream = sys.attr(s);
    // A stream can be None (no console attached), so it is skipped then.
    if (!stream.is_none()) stream.attr("flush")();
  }
}

}  // namespace

nb::list build_wheel(nb::handle builders, nb::handle self, nb::handle config) {
  nb::object name = get(config, "name"), sources = get(config, "sources"), target_path = get(config, "target_path"),
             clear = get(config, "clear"), setup_config = get(config, "setup_config"),
             python_config = resolve_interpreters(get(config, "python_config"));
  nb::list wheel_paths;
  // "self" is the builders' default interpreter here as in the compiled build.
  if (kelvor_py::truthy(python_config) && !is_self(python_config)) {
    for (nb::handle python : python_config)
      wheel_paths.append(call_with_extra(builders, "build_cython_wheel",
                                         builder_kwargs(sources, name, python, target_path, clear), setup_config));
  } else {
    wheel_paths.append(call_with_extra(builders, "build_cython_wheel",
                                       builder_kwargs(sources, name, nb::handle(), target_path, clear), setup_config));
  }
  // The version comes from setup_config.get("version"), so setup_config must offer get().
  self.attr("_save_lib")(sources, target_path, name, setup_version(setup_config));
  return wheel_paths;
}

nb::tuple build_ext_wheel(nb::handle builders, nb::handle self, nb::handle config, nb::handle fast) {
  nb::object name = get(config, "name"), sources = get(config, "sources"), target_path = get(config, "target_path"),
             clear = get(config, "clear"), setup_config = get(config, "setup_config"),
             python_config = resolve_interpreters(get(config, "python_config")), url_config = get(config, "url_config");
  nb::list wheel_paths, failures;

  // `jobs`, an optional member beyond the fill-in template: parallel compiles
  // (None or absent: the extension builder's default).
  nb::object jobs = get(config, "jobs");
  // The extension build's result becomes the sources of the wheel build for the same interpreter.
  auto compile_and_pack = [&](nb::handle python) {
    nb::dict ext_kw = builder_kwargs(sources, name, python, target_path, clear);
    if (!jobs.is_none()) ext_kw["jobs"] = jobs;
    nb::object ext_path = builders.attr("build_cython_extensions")(**ext_kw);
    nb::object wheel = call_with_extra(builders, "build_cython_wheel",
                                       builder_kwargs(ext_path, name, python, target_path, clear), setup_config);
    kelvor_py::summary_line("wheel: " + kelvor_py::utf8_of(nb::str(wheel)));
    wheel_paths.append(wheel);
  };
  // Unlike build_wheel, a falsy python_config compiles nothing here, and the wheel list stays
  // empty.
  if (is_self(python_config)) {
    compile_and_pack(nb::handle());
  } else if (kelvor_py::truthy(python_config)) {
    for (nb::handle python : python_config) compile_and_pack(python);
  }

  // Dispatch happens only when both url_config and fast are truthy. Each server gets its own
  // asyncio.run, one after another, and a falsy result is recorded as (name, url).
  if (kelvor_py::truthy(url_config) && kelvor_py::truthy(fast)) {
    nb::object asyncio_run = nb::module_::import_("asyncio").attr("run");
    for (nb::handle url : url_config) {
      // The whole config is handed to send_app, not only the fields read above.
      nb::object coro = builders.attr("send_app")(sources, name, setup_version(setup_config), url, config);
      if (!kelvor_py::truthy(asyncio_run(coro))) failures.append(nb::make_tuple(name, url));
    }
  }

  // Saving the sources comes after the builds and the dispatch.
  self.attr("_save_lib")(sources, target_path, name, setup_version(setup_config));
  return nb::make_tuple(wheel_paths, failures);
}

nb::object build_wheel_pypi(nb::handle self, nb::handle config) {
  nb::object wheel_paths = self.attr("_build_wheel")(config);
  self.attr("_upload_pypi")(wheel_paths);
  return wheel_paths;
}

nb::tuple build_ext_wheel_pypi(nb::handle self, nb::handle config) {
  // fast is passed as true, so remote dispatch happens too. Only the local wheels are uploaded;
  // failures are passed back untouched.
  nb::object result = self.attr("_build_ext_wheel")(config, true);
  nb::object wheel_paths = result[0], failures = result[1];
  self.attr("_upload_pypi")(wheel_paths);
  return nb::make_tuple(wheel_paths, failures);
}

// The build's return value is discarded.
void build_ext_wheel_pypi_fastapi(nb::handle self, nb::handle config) { self.attr("_build_ext_wheel_pypi")(config); }

void save_lib(nb::handle sources, nb::handle target_path, nb::handle name, nb::handle version) {
  // Name "pkg" with version "1.2" gives "pkg-1.2". A None version is formatted by str() as "None".
  std::string folder = std::string(nb::str(name).c_str()) + "-" + nb::str(version).c_str();
  std::string target = kelvor_py::path_from_py(target_path);
  std::string src = kelvor_py::path_from_py(sources);
  std::string name_fs = kelvor_py::path_from_py(nb::str(name));
  std::string folder_fs = kelvor_py::path_from_py(nb::str(folder.c_str()));
  // Only std::string values are used past this point, so no Python object is touched without the
  // GIL.
  nb::gil_scoped_release unlocked;
  kelvor::build::replace_saved_sources(src, target, name_fs, folder_fs);
}

void upload_pypi(nb::handle wheel_paths) {
  for (nb::handle wheel_path : wheel_paths) {
    nb::str text = nb::str(wheel_path);
    // twine is looked up again for every wheel.
    std::vector<std::string> argv = {find_twine(), "upload", kelvor_py::path_from_py(text)};
    flush_std_streams();  // twine writes to the same terminal: keep the lines in order
    kelvor::process::Status status;
    try {
      // The release ends when the try block is left, also by the throw, so the handler below runs
      // with the GIL held.
      nb::gil_scoped_release unlocked;
      status = kelvor::process::run_inherit(argv);
    } catch (const kelvor::OsError& e) {
      // A missing twine must not stop the other uploads.
      nb::module_::import_("builtins")
          .attr("print")(nb::str(("twine could not be started (" + std::string(std::strerror(e.code())) + "): ").c_str()) +
                             text,
                         "file"_a = nb::module_::import_("sys").attr("stderr"));
      // e.code() is read as an errno value for strerror.
      continue;
    }
    // A nonzero exit prints nothing here; twine's own output has already reached the terminal.
    if (status == 0) kelvor_py::print_line(nb::str("上传成功：") + text);
  }
}

nb::list find_interpreters() {
  kelvor::interpreters::Places where;
  where.path_env = kelvor_py::environ_get("PATH").value_or("");
  where.pyenv_root = kelvor_py::environ_get("PYENV_ROOT").value_or("");
  // An unset or empty PYENV_ROOT falls back to $HOME/.pyenv. If HOME is empty too, the pyenv root
  // stays empty.
  if (where.pyenv_root.empty()) {
    std::string home = kelvor_py::environ_get("HOME").value_or("");
    if (!home.empty()) where.pyenv_root = kelvor::paths::join(home, ".pyenv");
  }
  std::vector<kelvor::interpreters::Found> found;
  {
    // The search runs without the GIL; Python objects are built only after it returns.
    nb::gil_scoped_release unlocked;
    found = kelvor::interpreters::find_all(where);
  }
  nb::list out;
  std::string shown = "interpreters found:";
  for (const auto& f : found) {
    out.append(kelvor_py::path_to_py(f.path));
    // Two finds give "interpreters found: 3.11 /usr/bin/python3.11; 3.12 /opt/py/bin/python3.12;"
    // before the trailing ';' is removed.
    shown += " " + f.version + " " + f.path + ";";
  }
  // The else branch drops the final ';' left by the loop.
  if (found.empty()) shown += " none (CPython 3.9+ with Cython, setuptools and build)";
  else shown.pop_back();
  kelvor_py::write_stderr(shown + "\n");
  return out;
}

}  // namespace kelvor_py::driver
