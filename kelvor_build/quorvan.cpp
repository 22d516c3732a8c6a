// Module quorvan: the build driver. One build configuration (a dict) drives
// plain or compiled wheel builds for every configured interpreter, remote
// dispatch to build servers, the saved source copy and the upload with twine.
//
// The driver does no building itself: it calls build_cython_extensions,
// build_cython_wheel and send_app through this module's own attributes, so a
// caller that replaces one of them sees the replacement used.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstring>
#include <string>
#include <vector>

#include "config_members.hpp"
#include "errors.hpp"
#include "modules.hpp"
#include "kelvor/fs.hpp"
#include "kelvor/interpreters.hpp"
#include "kelvor/os_error.hpp"
#include "kelvor/package_defaults.hpp"
#include "kelvor/paths.hpp"
#include "kelvor/process.hpp"
#include "progress_stderr.hpp"
#include "project_build.hpp"
#include "project_file.hpp"
#include "pypath.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// This module, for looking up the builder functions at call time.
nb::handle g_module;

constexpr const char* kExampleServer = "http://127.0.0.1:5000";

struct KelvorBuildMain {};

nb::object get(nb::handle mapping, const char* key) { return mapping.attr("get")(key); }

// fn(**explicit, **extra) with Python's own rules for the second mapping:
// it must be a mapping, its keys strings, and none may repeat an explicit one.
nb::object call_with_extra(const char* fn_name, nb::dict explicit_kwargs, nb::handle extra) {
  nb::object fn = g_module.attr(fn_name);
  nb::dict kwargs = explicit_kwargs;
  if (!PyMapping_Check(extra.ptr()) || !nb::hasattr(extra, "keys")) {
    throw nb::type_error((std::string(fn_name) + "() argument after ** must be a mapping, not " +
                          kelvor_py::type_name_of(extra))
                             .c_str());
  }
  for (nb::handle key : extra.attr("keys")()) {
    if (!nb::isinstance<nb::str>(key)) throw nb::type_error((std::string(fn_name) + "() keywords must be strings").c_str());
    if (kwargs.contains(key))
      throw nb::type_error((std::string(fn_name) + "() got multiple values for keyword argument '" +
                            std::string(nb::str(key).c_str()) + "'")
                               .c_str());
    kwargs[key] = extra[key];
  }
  PyObject* r = PyObject_Call(fn.ptr(), nb::tuple().ptr(), kwargs.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

nb::dict builder_kwargs(nb::handle sources, nb::handle name, nb::handle python, nb::handle target_path,
                        nb::handle clear) {
  nb::dict kw;
  kw["sources"] = sources;
  kw["name"] = name;
  if (python.is_valid()) kw["python"] = python;
  kw["target_path"] = target_path;
  kw["clear"] = clear;
  return kw;
}

bool is_self(nb::handle python_config) {
  return nb::isinstance<nb::str>(python_config) && nb::cast<std::string>(python_config) == "self";
}

// Every CPython 3.9+ of this machine that can build, one per minor version:
// PATH, pyenv's versions, a `py` launcher. The list is shown once on stderr.
nb::list find_interpreters() {
  nb::object environ = nb::module_::import_("os").attr("environ");
  kelvor::interpreters::Places where;
  where.path_env = kelvor_py::utf8_of(environ.attr("get")("PATH", ""));
  where.pyenv_root = kelvor_py::utf8_of(environ.attr("get")("PYENV_ROOT", ""));
  if (where.pyenv_root.empty()) {
    std::string home = kelvor_py::utf8_of(environ.attr("get")("HOME", ""));
    if (!home.empty()) where.pyenv_root = kelvor::paths::join(home, ".pyenv");
  }
  std::vector<kelvor::interpreters::Found> found;
  {
    nb::gil_scoped_release unlocked;
    found = kelvor::interpreters::find_all(where);
  }
  nb::list out;
  std::string shown = "interpreters found:";
  for (const auto& f : found) {
    out.append(kelvor_py::path_to_py(f.path));
    shown += " " + f.version + " " + f.path + ";";
  }
  if (found.empty()) shown += " none (CPython 3.9+ with Cython, setuptools and build)";
  else shown.pop_back();
  kelvor_py::write_stderr(shown + "\n");
  return out;
}

// python_config "all" stands for the interpreters found on this machine.
nb::object resolve_interpreters(nb::handle python_config) {
  if (nb::isinstance<nb::str>(python_config) && nb::cast<std::string>(python_config) == "all") return find_interpreters();
  return nb::borrow(python_config);
}

nb::object setup_version(nb::handle setup_config) { return setup_config.attr("get")("version"); }

nb::dict build_config_template() {
  nb::dict setup;
  setup["version"] = std::string("包版本号，默认") + kelvor::defaults::kVersion;
  setup["author"] = std::string("包作者，默认") + kelvor::defaults::kAuthor;
  setup["author_email"] = std::string("包作者邮箱，默认") + kelvor::defaults::kAuthorEmail;
  setup["description"] = "包描述，默认包名";
  setup["long_description"] = "详情，默认包名";
  setup["long_description_content_type"] = std::string("详情显示格式，默认") + kelvor::defaults::kLongDescriptionContentType;
  setup["url"] = std::string("链接，默认 ") + kelvor::defaults::kUrl;
  setup["install_requires"] = nb::list(nb::make_tuple("依赖包列表，默认空"));
  nb::set package_data;
  package_data.add(nb::str("外部文件配置，默认{'': ['*']}"));
  setup["package_data"] = package_data;
  nb::set entry_points;
  entry_points.add(nb::str("程序入口，默认空"));
  setup["entry_points"] = entry_points;
  setup["classifiers"] = nb::list(nb::make_tuple("分类器，不会设置请保持默认"));
  setup["options"] = nb::list(nb::make_tuple("bdist_wheel设置，不会设置请保持默认"));

  nb::dict config;
  config["name"] = "包名";
  config["sources"] = "需要编译的目录绝对路径，目录名需与包名相同";
  config["target_path"] = "生成文件存放路径";
  config["clear"] = "是否清除编译文件，布尔值，默认True清除";
  config["setup_config"] = setup;
  config["python_config"] = nb::list(nb::make_tuple(R"(python版本路径，如 C:\ProgramData\miniconda3\envs\py3.8\python.exe)"));
  config["url_config"] =
      nb::list(nb::make_tuple(std::string("远程构建地址，如 ") + kExampleServer + "，远程构建必为 ext_wheel_pypi ，谨慎使用"));
  return config;
}

nb::list build_wheel(nb::handle self, nb::handle config) {
  nb::object name = get(config, "name"), sources = get(config, "sources"), target_path = get(config, "target_path"),
             clear = get(config, "clear"), setup_config = get(config, "setup_config"),
             python_config = resolve_interpreters(get(config, "python_config"));
  nb::list wheel_paths;
  // "self" is the builders' default interpreter here as in the compiled build.
  if (kelvor_py::truthy(python_config) && !is_self(python_config)) {
    for (nb::handle python : python_config)
      wheel_paths.append(
          call_with_extra("build_cython_wheel", builder_kwargs(sources, name, python, target_path, clear), setup_config));
  } else {
    wheel_paths.append(call_with_extra("build_cython_wheel", builder_kwargs(sources, name, nb::handle(), target_path, clear),
                                       setup_config));
  }
  self.attr("_save_lib")(sources, target_path, name, setup_version(setup_config));
  return wheel_paths;
}

nb::tuple build_ext_wheel(nb::handle self, nb::handle config, nb::handle fast) {
  nb::object name = get(config, "name"), sources = get(config, "sources"), target_path = get(config, "target_path"),
             clear = get(config, "clear"), setup_config = get(config, "setup_config"),
             python_config = resolve_interpreters(get(config, "python_config")), url_config = get(config, "url_config");
  nb::list wheel_paths, failures;

  // `jobs`, an optional member beyond the fill-in template: parallel compiles
  // (None or absent: the extension builder's default).
  nb::object jobs = get(config, "jobs");
  auto compile_and_pack = [&](nb::handle python) {
    nb::dict ext_kw = builder_kwargs(sources, name, python, target_path, clear);
    if (!jobs.is_none()) ext_kw["jobs"] = jobs;
    nb::object ext_path = g_module.attr("build_cython_extensions")(**ext_kw);
    nb::object wheel =
        call_with_extra("build_cython_wheel", builder_kwargs(ext_path, name, python, target_path, clear), setup_config);
    kelvor_py::summary_line("wheel: " + kelvor_py::utf8_of(nb::str(wheel)));
    wheel_paths.append(wheel);
  };
  if (is_self(python_config)) {
    compile_and_pack(nb::handle());
  } else if (kelvor_py::truthy(python_config)) {
    for (nb::handle python : python_config) compile_and_pack(python);
  }

  if (kelvor_py::truthy(url_config) && kelvor_py::truthy(fast)) {
    nb::object asyncio_run = nb::module_::import_("asyncio").attr("run");
    for (nb::handle url : url_config) {
      nb::object coro = g_module.attr("send_app")(sources, name, setup_version(setup_config), url, config);
      if (!kelvor_py::truthy(asyncio_run(coro))) failures.append(nb::make_tuple(name, url));
    }
  }

  self.attr("_save_lib")(sources, target_path, name, setup_version(setup_config));
  return nb::make_tuple(wheel_paths, failures);
}

// Replaces the saved copy <target_path>/lib/<name>/<name>-<version> of the
// sources. When the output folder lies inside the sources (as on the build
// server, where they are the same folder), the build outputs in it are left
// out of the copy, so it never copies itself.
void save_lib(nb::handle sources, nb::handle target_path, nb::handle name, nb::handle version) {
  std::string name_s = nb::str(name).c_str();
  std::string folder = name_s + "-" + nb::str(version).c_str();
  std::string target = kelvor_py::path_from_py(target_path);
  std::string src = kelvor_py::path_from_py(sources);
  std::string name_fs = kelvor_py::path_from_py(nb::str(name));
  std::string lib_whl_path = kelvor::paths::join(target, "lib", name_fs, kelvor_py::path_from_py(nb::str(folder.c_str())));
  nb::gil_scoped_release unlocked;
  std::vector<std::string> outputs = {
      kelvor::paths::join(target, "tmp"),
      kelvor::paths::join(target, "ext", name_fs),
      kelvor::paths::join(target, "dist", name_fs),
      kelvor::paths::join(target, "lib", name_fs),
  };
  if (kelvor::fs::exists(lib_whl_path)) kelvor::fs::remove_tree(lib_whl_path);
  kelvor::fs::copy_tree(src, lib_whl_path, outputs);
}

// twine from PATH; when the interpreter was started without its environment
// activated, the twine installed beside it.
std::string find_twine() {
  nb::object which = nb::module_::import_("shutil").attr("which")("twine");
  if (!which.is_none()) return nb::cast<std::string>(which);
  std::string exe = kelvor_py::path_from_py(nb::module_::import_("sys").attr("executable"));
  std::string beside = kelvor::paths::join(kelvor::paths::dirname(exe), "twine");
  return kelvor::fs::is_file(beside) ? beside : "twine";
}

void flush_std_streams() {
  nb::module_ sys = nb::module_::import_("sys");
  for (const char* s : {"stdout", "stderr"}) {
    nb::object stream = sys.attr(s);
    if (!stream.is_none()) stream.attr("flush")();
  }
}

void upload_pypi(nb::handle wheel_paths) {
  for (nb::handle wheel_path : wheel_paths) {
    nb::str text = nb::str(wheel_path);
    std::vector<std::string> argv = {find_twine(), "upload", kelvor_py::path_from_py(text)};
    flush_std_streams();  // twine writes to the same terminal: keep the lines in order
    kelvor::process::Status status;
    try {
      nb::gil_scoped_release unlocked;
      status = kelvor::process::run_inherit(argv);
    } catch (const kelvor::OsError& e) {
      // A missing twine must not stop the other uploads.
      nb::module_::import_("builtins")
          .attr("print")(nb::str(("twine could not be started (" + std::string(std::strerror(e.code())) + "): ").c_str()) +
                             text,
                         "file"_a = nb::module_::import_("sys").attr("stderr"));
      continue;
    }
    if (status == 0) kelvor_py::print_line(nb::str("上传成功：") + text);
  }
}


// ---- python -m kelvor_build: the driver for people who do not write Python ----

// Runs one command body; any ordinary exception becomes a one-line click error.
template <class F>
void as_cli_errors(F&& body) {
  try {
    body();
  } catch (nb::python_error& e) {
    nb::module_ click = nb::module_::import_("click");
    if (!e.matches(PyExc_Exception) || e.matches(click.attr("ClickException"))) throw;
    nb::object exc = nb::borrow(e.value());
    std::string msg = kelvor_py::type_name_of(exc) + ": " +
                      nb::str(exc).c_str();
    for (auto& c : msg)
      if (c == '\n') c = ' ';
    nb::object err = click.attr("ClickException")(msg);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw nb::python_error();
  }
}

// A bad configuration file is a usage error: one line, exit status 2.
[[noreturn]] void config_usage_error(const std::string& message) {
  nb::object err = nb::module_::import_("click").attr("ClickException")(message);
  err.attr("exit_code") = 2;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
  throw nb::python_error();
}

// The build configuration of a command: the JSON file named, else the
// project's ./pyproject.toml. `python` (from --python) replaces python_config.
nb::object load_config(nb::handle path, nb::handle python) {
  nb::dict config;
  std::string here = kelvor_py::path_from_py(nb::module_::import_("os").attr("getcwd")());
  try {
    if (!path.is_none()) {
      config = kelvor_py::read_json_config(kelvor_py::path_from_py(path));
    } else {
      std::string file = kelvor::paths::join(here, "pyproject.toml");
      if (!kelvor::fs::is_file(file))
        throw kelvor_py::ConfigError("no CONFIG file given and no pyproject.toml in " + here);
      kelvor_py::Project project = kelvor_py::read_project(file, "pyproject.toml");
      config = kelvor_py::project_build_config(project);
    }
  } catch (const kelvor_py::ConfigError& e) {
    config_usage_error(e.what());
  }
  // The builders append their children's output to ./logs; a person at the
  // command line should not have to make it first.
  kelvor::fs::make_dirs(kelvor::paths::join(here, "logs"));
  if (!python.is_none() && nb::len(python) > 0) {
    nb::list chosen;
    for (nb::handle h : python) chosen.append(h);
    std::string first = kelvor_py::utf8_of(chosen[0]);
    if (nb::len(chosen) == 1 && (first == "self" || first == "all"))
      config["python_config"] = chosen[0];
    else
      config["python_config"] = chosen;
  }
  // "all" is looked for here, once, so that finding nothing stops the command.
  nb::object wanted = config.attr("get")("python_config");
  if (nb::isinstance<nb::str>(wanted) && kelvor_py::utf8_of(wanted) == "all") {
    nb::list found = find_interpreters();
    if (nb::len(found) == 0)
      kelvor_py::raise_py(nb::module_::import_("click").attr("ClickException").ptr(),
                          "no interpreter to build with was found");
    config["python_config"] = found;
  }
  return config;
}

// The command line's --jobs, when given, as the configuration's `jobs`.
nb::object with_jobs(nb::object config, nb::handle jobs) {
  if (!jobs.is_none()) config[nb::str("jobs")] = jobs;
  return config;
}

void echo_wheels(nb::handle wheel_paths) {
  nb::object echo = nb::module_::import_("click").attr("echo");
  for (nb::handle w : wheel_paths) echo(w);
}

void report_failures(nb::handle failures) {
  if (!kelvor_py::truthy(failures)) return;
  std::string msg = "remote builds failed:";
  for (nb::handle pair : failures) msg += std::string(" ") + nb::str(pair[1]).c_str();
  kelvor_py::raise_py(PyExc_RuntimeError, msg);
}

nb::object make_cli() {
  nb::module_ click = nb::module_::import_("click");
  nb::object group = click.attr("Group")(
      "name"_a = "kelvor_build",
      "help"_a = "Compile a package with Cython into platform wheels and publish them. CONFIG is a JSON file "
                 "holding a build configuration (`template` prints one to fill in); without it the build is "
                 "read from ./pyproject.toml ([project] and [tool.kelvor_build]).");
  auto build_params = [&] {
    nb::list params;
    params.append(click.attr("Argument")(nb::make_tuple("config"), "required"_a = false,
                                         "type"_a = click.attr("Path")("exists"_a = true, "dir_okay"_a = false)));
    params.append(click.attr("Option")(
        nb::make_tuple("--python"), "multiple"_a = true, "metavar"_a = "PATH|self|all",
        "help"_a = "Interpreter to build with (repeatable), `self` for this one, `all` for every CPython 3.9+ "
                   "found that can build; replaces python_config."));
    return params;
  };
  auto add = [&](const char* name, const char* help, nb::list params, nb::object callback) {
    group.attr("add_command")(
        click.attr("Command")(name, "callback"_a = callback, "params"_a = params, "help"_a = help));
  };

  add("template", "Print the build configuration template as JSON.", nb::list(), nb::cpp_function([]() {
        as_cli_errors([] {
          nb::object text = nb::module_::import_("json").attr("dumps")(
              build_config_template(), "ensure_ascii"_a = false, "indent"_a = 2,
              "default"_a = nb::module_::import_("builtins").attr("list"));
          nb::module_::import_("click").attr("echo")(text);
        });
      }));

  add("wheel", "Build a plain wheel per interpreter and save the sources.", build_params(),
      nb::cpp_function([](nb::kwargs kw) {
        nb::object config = load_config(kw["config"], kw["python"]);
        as_cli_errors([&] {
          nb::object main = nb::type<KelvorBuildMain>()();
          echo_wheels(main.attr("_build_wheel")(config));
        });
      }));

  // --jobs N: compiles running at once; stored as the configuration's `jobs`.
  auto jobs_option = [&] {
    return click.attr("Option")(nb::make_tuple("--jobs", "-j"), "type"_a = click.attr("IntRange")("min"_a = 1),
                                "default"_a = nb::none(),
                                "help"_a = "Compiles running at once (default: the configuration's jobs, else "
                                           "KELVOR_BUILD_JOBS, else the usable CPUs).");
  };

  nb::list ext_params = build_params();
  ext_params.append(jobs_option());
  add("ext-wheel", "Compile every module and build a wheel per interpreter (no upload, no remote build).",
      ext_params, nb::cpp_function([](nb::kwargs kw) {
        nb::object config = with_jobs(load_config(kw["config"], kw["python"]), kw["jobs"]);
        as_cli_errors([&] {
          nb::object main = nb::type<KelvorBuildMain>()();
          nb::object result = main.attr("_build_ext_wheel")(config);
          echo_wheels(result[0]);
        });
      }));

  nb::list publish_params = build_params();
  publish_params.append(click.attr("Option")(nb::make_tuple("--plain"), "is_flag"_a = true,
                                             "help"_a = "Publish plain wheels instead of compiled ones."));
  publish_params.append(jobs_option());
  add("publish",
      "Build, hand the build to the servers of url_config (compiled wheels only) and upload the wheels with twine.",
      publish_params, nb::cpp_function([](nb::kwargs kw) {
        nb::object config = with_jobs(load_config(kw["config"], kw["python"]), kw["jobs"]);
        as_cli_errors([&] {
          nb::object main = nb::type<KelvorBuildMain>()();
          if (kelvor_py::truthy(kw["plain"])) {
            echo_wheels(main.attr("_build_wheel_pypi")(config));
          } else {
            nb::object result = main.attr("_build_ext_wheel_pypi")(config);
            echo_wheels(result[0]);
            report_failures(result[1]);
          }
        });
      }));
  return group;
}

}  // namespace

NB_MODULE(quorvan, m) {
  kelvor_py::register_error_translators();
  g_module = m;
  nb::module_::import_("os");
  nb::module_::import_("asyncio");
  nb::module_::import_("shutil");
  m.attr("build_cython_wheel") = kelvor_py::import_sibling(m, "trenlow").attr("build_cython_wheel");
  m.attr("build_cython_extensions") = kelvor_py::import_sibling(m, "belmith").attr("build_cython_extensions");
  m.attr("send_app") = kelvor_py::import_sibling(m, "sarvick").attr("send_app");

  // Instances take attributes, and the methods call one another through the
  // instance: a method replaced on an instance is the one that runs.
  nb::class_<KelvorBuildMain>(m, "KelvorBuildMain",
                              "Runs whole builds from one build configuration (see _build_config()).",
                              nb::dynamic_attr())
      .def(nb::init<>())
      .def_static("_build_config", &build_config_template,
                  "A fresh fill-in template of the build configuration; its values are help texts.")
      .def(
          "_build_wheel", [](nb::handle self, nb::handle config) { return build_wheel(self, config); }, "config"_a.none(),
          "Build a plain wheel per interpreter of python_config, save the sources; returns the wheel paths.")
      .def(
          "_build_ext_wheel",
          [](nb::handle self, nb::handle config, nb::handle fast) { return build_ext_wheel(self, config, fast); },
          "config"_a.none(), "fast"_a.none() = false,
          "Build a compiled wheel per interpreter; with fast true also hand the build to every server of "
          "url_config. Returns (wheel_paths, failures).")
      .def_static("_save_lib", &save_lib, "sources"_a.none(), "target_path"_a.none(), "name"_a.none(), "version"_a.none(),
                  "Replace the saved copy <target_path>/lib/<name>/<name>-<version> of the sources.")
      .def(
          "_build_wheel_pypi",
          [](nb::handle self, nb::handle config) {
            nb::object wheel_paths = self.attr("_build_wheel")(config);
            self.attr("_upload_pypi")(wheel_paths);
            return wheel_paths;
          },
          "config"_a.none(), "Plain wheels, then their upload with twine.")
      .def(
          "_build_ext_wheel_pypi",
          [](nb::handle self, nb::handle config) {
            nb::object result = self.attr("_build_ext_wheel")(config, true);
            nb::object wheel_paths = result[0], failures = result[1];
            self.attr("_upload_pypi")(wheel_paths);
            return nb::make_tuple(wheel_paths, failures);
          },
          "config"_a.none(), "Compiled wheels with remote dispatch, then the upload of the local wheels with twine.")
      .def(
          "build_ext_wheel_pypi_fastapi",
          [](nb::handle self, nb::handle config) { self.attr("_build_ext_wheel_pypi")(config); }, "config"_a.none(),
          "The build server's entry: a compiled build and its upload; returns None.")
      .def_static("_upload_pypi", &upload_pypi, "wheel_paths"_a.none(),
                  "Run `twine upload <wheel>` for each wheel in order; a failing upload does not stop the others.");

  m.def("_find_interpreters", &find_interpreters,
        "Every CPython 3.9+ of this machine that can build (Cython, setuptools, build), one per minor version.");
  // The build backend's work (kelvor_build.backend holds the hooks).
  m.def(
      "_project_wheel", [](nb::handle directory) { return kelvor_py::project_wheel(g_module.attr("build_cython_extensions"), directory); },
      "wheel_directory"_a, "Compile the project of ./pyproject.toml into a wheel in `wheel_directory`; its file name.");
  m.def("_project_metadata", &kelvor_py::project_metadata, "metadata_directory"_a,
        "Write the project's .dist-info folder into `metadata_directory`; its name.");
  m.def("_project_sdist", &kelvor_py::project_sdist, "sdist_directory"_a,
        "Write the project's source distribution into `sdist_directory`; its file name.");
  m.attr("_cli") = make_cli();
}
