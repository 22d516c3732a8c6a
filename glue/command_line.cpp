/*
 * Builds the click command group of the package. Each command's callback loads a build
 * configuration with load_config, applies --python and --jobs to it, then calls one method of a
 * freshly made driver inside as_cli_errors. load_config runs before as_cli_errors and reports a
 * bad configuration file with exit status 2. as_cli_errors turns any other ordinary Python
 * exception from the build into a one-line click error, echoing a failure's details() first.
 * KeyboardInterrupt, SystemExit and click's own exceptions pass through unchanged for click to
 * handle.
 */
#include "command_line.hpp"

#include <nanobind/stl/string.h>

#include <string>

#include "build_driver.hpp"
#include "config_members.hpp"
#include "config_template.hpp"
#include "errors.hpp"
#include "kelvor/fs.hpp"
#include "kelvor/paths.hpp"
#include "project_file.hpp"
#include "pypath.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace kelvor_py {

namespace {

// click's one-line error: "Error: <message>" on stderr, then exit status `exit_code`.
[[noreturn]] void raise_click_error(const std::string& message, int exit_code = 1) {
  // Click prints a ClickException as its one-line error and exits with the instance's exit_code.
  nb::object err = nb::module_::import_("click").attr("ClickException")(message);
  if (exit_code != 1) err.attr("exit_code") = exit_code;
  // The instance is raised with its own type, and python_error then carries the pending Python
  // error up through the C++ frames.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
  throw nb::python_error();
}

// A failure that knows more than its one line (a failed child's command,
// working directory, exit status and log) has a details() method; its text
// goes to stderr first. Failing to get it must not hide the failure itself.
void echo_details(nb::handle click, nb::handle exc) {
  // A missing attribute yields None, which is not callable, so failures without details() are
  // skipped quietly.
  nb::object details = nb::getattr(exc, "details", nb::none());
  if (!PyCallable_Check(details.ptr())) return;
  try {
    click.attr("echo")(details(), "err"_a = true);
  } catch (nb::python_error&) {
  }
}

// Runs one command body; any ordinary exception becomes a one-line click error.
template <class F>
void as_cli_errors(F&& body) {
  try {
    body();
  } catch (nb::python_error& e) {
    nb::module_ click = nb::module_::import_("click");
    // Only Exception subclasses are converted; BaseException-only errors such as
    // KeyboardInterrupt, and ClickExceptions that click reports itself, are rethrown unchanged.
    if (!e.matches(PyExc_Exception) || e.matches(click.attr("ClickException"))) throw;
    nb::object exc = nb::borrow(e.value());
    echo_details(click, exc);
    // For example a ValueError whose text is the two lines "bad" and "value" becomes "ValueError:
    // bad value", because the newlines are flattened to keep click's error on one line.
    std::string msg = kelvor_py::type_name_of(exc) + ": " + nb::str(exc).c_str();
    for (auto& c : msg)
      if (c == '\n') c = ' ';
    raise_click_error(msg);
  }
}

// The build configuration of a command: the JSON file named, else the
// project's ./pyproject.toml. `python` (from --python) replaces python_config.
nb::object load_config(nb::handle path, nb::handle python) {
  nb::dict config;
  // The working directory is read once, through Python's os.getcwd, and both pyproject.toml and
  // the logs folder are resolved against it.
  std::string here = kelvor_py::path_from_py(nb::module_::import_("os").attr("getcwd")());
  try {
    if (!path.is_none()) {
      // Click has already checked that an explicit CONFIG path exists and is not a directory.
      config = kelvor_py::read_json_config(kelvor_py::path_from_py(path));
    } else {
      std::string file = kelvor::paths::join(here, "pyproject.toml");
      if (!kelvor::fs::is_file(file))
        throw kelvor_py::ConfigError("no CONFIG file given and no pyproject.toml in " + here);
      kelvor_py::Project project = kelvor_py::read_project(file, "pyproject.toml");
      config = kelvor_py::project_build_config(project);
    }
  } catch (const kelvor_py::ConfigError& e) {
    raise_click_error(e.what(), 2);  // a bad configuration file is a usage error
  }
  // The builders append their children's output to ./logs; a person at the
  // command line should not have to make it first.
  kelvor::fs::make_dirs(kelvor::paths::join(here, "logs"));
  // A --python given several times arrives as a sequence; an empty one, when the option is not
  // given, keeps the file's python_config.
  if (!python.is_none() && nb::len(python) > 0) {
    nb::list chosen;
    for (nb::handle h : python) chosen.append(h);
    std::string first = kelvor_py::utf8_of(chosen[0]);
    // A lone self or all stays a string, as in the file; any other choice, even self together with
    // a path, is stored as a list.
    if (nb::len(chosen) == 1 && (first == "self" || first == "all"))
      config["python_config"] = chosen[0];
    else
      config["python_config"] = chosen;
  }
  // "all" is looked for here, once, so that finding nothing stops the command.
  nb::object wanted = config.attr("get")("python_config");
  if (nb::isinstance<nb::str>(wanted) && kelvor_py::utf8_of(wanted) == "all") {
    nb::list found = driver::find_interpreters();
    if (nb::len(found) == 0)
      raise_click_error("no interpreter to build with was found");
    config["python_config"] = found;
  }
  return config;
}

// The command line's --jobs, when given, as the configuration's `jobs`.
nb::object with_jobs(nb::object config, nb::handle jobs) {
  // Without --jobs the configuration keeps whatever jobs it already has.
  if (!jobs.is_none()) config[nb::str("jobs")] = jobs;
  return config;
}

void echo_wheels(nb::handle wheel_paths) {
  nb::object echo = nb::module_::import_("click").attr("echo");
  for (nb::handle w : wheel_paths) echo(w);
}

// For example failures [("a", "timeout"), ("b", "refused")] give RuntimeError "remote builds
// failed: timeout refused", which as_cli_errors then shows as one click error; an empty or false
// value raises nothing.
void report_failures(nb::handle failures) {
  if (!kelvor_py::truthy(failures)) return;
  std::string msg = "remote builds failed:";
  for (nb::handle pair : failures) msg += std::string(" ") + nb::str(pair[1]).c_str();
  kelvor_py::raise_py(PyExc_RuntimeError, msg);
}

}  // namespace

nb::object make_cli(nb::handle driver_class) {
  nb::module_ click = nb::module_::import_("click");
  nb::object driver = nb::borrow(driver_class);
  nb::object group = click.attr("Group")(
      "name"_a = "kelvor_build",
      "help"_a = "Compile a package with Cython into platform wheels and publish them. CONFIG is a JSON file "
                 "holding a build configuration (`template` prints one to fill in); without it the build is "
                 "read from ./pyproject.toml ([project] and [tool.kelvor_build]).");
  // Returns a new list each call, so appending --jobs to one command's parameters does not also
  // add it to another command's.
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

  // The template holds sets, which json cannot encode, so default=list writes them as arrays.
  add("template", "Print the build configuration template as JSON.", nb::list(), nb::cpp_function([]() {
        as_cli_errors([] {
          nb::object text = nb::module_::import_("json").attr("dumps")(
              build_config_template(), "ensure_ascii"_a = false, "indent"_a = 2,
              "default"_a = nb::module_::import_("builtins").attr("list"));
          nb::module_::import_("click").attr("echo")(text);
        });
      }));

  add("wheel", "Build a plain wheel per interpreter and save the sources.", build_params(),
      nb::cpp_function([driver](nb::kwargs kw) {
        nb::object config = load_config(kw["config"], kw["python"]);
        // driver() makes a new driver for this invocation, and each element of _build_wheel's
        // result is printed as a wheel path.
        as_cli_errors([&] { echo_wheels(driver().attr("_build_wheel")(config)); });
      }));

  // --jobs N: compiles running at once; stored as the configuration's `jobs`.
  auto jobs_option = [&] {
    // IntRange with min 1 makes click refuse zero and negatives; the default None tells with_jobs
    // to leave the configuration alone.
    return click.attr("Option")(nb::make_tuple("--jobs", "-j"), "type"_a = click.attr("IntRange")("min"_a = 1),
                                "default"_a = nb::none(),
                                "help"_a = "Compiles running at once (default: the configuration's jobs, else "
                                           "KELVOR_BUILD_JOBS, else the usable CPUs).");
  };

  nb::list ext_params = build_params();
  ext_params.append(jobs_option());
  add("ext-wheel", "Compile every module and build a wheel per interpreter (no upload, no remote build).",
      ext_params, nb::cpp_function([driver](nb::kwargs kw) {
        nb::object config = with_jobs(load_config(kw["config"], kw["python"]), kw["jobs"]);
        // _build_ext_wheel returns an indexable result whose first element holds the wheel paths.
        as_cli_errors([&] { echo_wheels(driver().attr("_build_ext_wheel")(config)[0]); });
      }));

  nb::list publish_params = build_params();
  publish_params.append(click.attr("Option")(nb::make_tuple("--plain"), "is_flag"_a = true,
                                             "help"_a = "Publish plain wheels instead of compiled ones."));
  publish_params.append(jobs_option());
  add("publish",
      "Build, hand the build to the servers of url_config (compiled wheels only) and upload the wheels with twine.",
      publish_params, nb::cpp_function([driver](nb::kwargs kw) {
        nb::object config = with_jobs(load_config(kw["config"], kw["python"]), kw["jobs"]);
        as_cli_errors([&] {
          nb::object main = driver();
          // The plain path publishes plain wheels; the compiled path prints its wheels before
          // reporting failed remote builds, so wheels that did build are still listed.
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

}  // namespace kelvor_py
