/*
 * Defines BuildError, a RuntimeError subclass made at run time by calling type(name, bases,
 * namespace) and stored on the given module. Its methods are C++ functions bound as methods.
 * raise_build_error fetches the class from the sibling module named by kHolder. It turns a
 * process::Failure into the command, cwd, returncode and log_path attributes and raises the
 * instance as the pending Python exception. repr() and details() read those attributes with a None
 * default, so an instance whose __init__ never set them still renders.
 */
#include "build_error.hpp"

#include <nanobind/stl/string.h>

#include <string>

#include "modules.hpp"
#include "pypath.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace kelvor_py {
namespace {

constexpr const char* kHolder = "belmith";  // the module that holds the class

constexpr const char* kDoc =
    "A child of a build failed: a compile, or the wheel build (which may also end well and write no wheel).\n\n"
    "str() is the builder's message. The attributes say what failed: `command` (the child's command line as\n"
    "a list), `cwd` (its working directory), `returncode` (its exit status, negative for a signal; None when\n"
    "it ended well but left no result) and `log_path` (the log its output was appended to). details() gives\n"
    "them as text for a person.";

// Only the message goes to RuntimeError.__init__, so args is (message,) and str() returns it
// alone.
void init(nb::handle self, nb::handle message, nb::handle command, nb::handle cwd, nb::handle returncode,
          nb::handle log_path) {
  // One argument: str() stays the message alone.
  nb::handle(PyExc_RuntimeError).attr("__init__")(self, message);
  self.attr("command") = command;
  self.attr("cwd") = cwd;
  self.attr("returncode") = returncode;
  self.attr("log_path") = log_path;
}

// Falls back to None when the attribute was never set.
nb::object field(nb::handle self, const char* name) { return nb::getattr(self, name, nb::none()); }

nb::object repr(nb::handle self) {
  return nb::str("{}({!r}, command={!r}, cwd={!r}, returncode={!r}, log_path={!r})")
      .format(self.type().attr("__name__"), nb::str(self), field(self, "command"), field(self, "cwd"),
              field(self, "returncode"), field(self, "log_path"));
}

// The command as a shell would take it; as str() when it is not a list of paths.
nb::str command_text(nb::handle command) {
  try {
    // A command that names_from_py rejects raises python_error and is shown through str() instead.
    return path_to_py(kelvor::process::command_line(names_from_py(command)));
  } catch (nb::python_error&) {
    return nb::str(command);
  }
}

nb::str details(nb::handle self) {
  nb::str out = nb::str(self);
  auto line = [&](const char* label, nb::handle text) { out = nb::str("{}\n  {}: {}").format(out, label, text); };
  nb::object command = field(self, "command"), cwd = field(self, "cwd"), status = field(self, "returncode"),
             log = field(self, "log_path");
  if (!command.is_none()) line("command", command_text(command));
  if (!cwd.is_none()) line("working directory", cwd);
  if (!status.is_none()) {
    long long code = 0;
    // Only a negative int counts as a signal: -9 becomes "-9 (signal 9)". Non-ints and values that
    // do not fit are shown as plain text.
    const bool signal = nb::isinstance<nb::int_>(status) && nb::try_cast(status, code) && code < 0;
    line("exit status", signal ? nb::str("{} (signal {})").format(status, -code) : nb::str(status));
  }
  if (!log.is_none()) line("log", log);
  return out;
}

}  // namespace

void def_build_error(nb::module_& m) {
  nb::dict ns;
  // Sets the module shown in the class's repr and in tracebacks.
  ns["__module__"] = "kelvor_build";
  ns["__doc__"] = kDoc;
  // kw_only makes message the only positional argument; the four attributes default to None and
  // accept None.
  ns["__init__"] = nb::cpp_function(&init, nb::is_method(), nb::arg("message"), nb::kw_only(),
                                     nb::arg("command").none() = nb::none(), nb::arg("cwd").none() = nb::none(),
                                     nb::arg("returncode").none() = nb::none(),
                                     nb::arg("log_path").none() = nb::none());
  ns["__repr__"] = nb::cpp_function(&repr, nb::is_method());
  ns["details"] = nb::cpp_function(&details, nb::is_method(),
                                   "The message, then what failed: command, working directory, exit status, log.");
  // Calling type with three arguments creates the class the way a class statement would.
  nb::handle type_of_types(reinterpret_cast<PyObject*>(&PyType_Type));
  m.attr("BuildError") = type_of_types("BuildError", nb::make_tuple(nb::handle(PyExc_RuntimeError)), ns);
}

void raise_build_error(nb::handle module, const char* message, const kelvor::process::Failure& f) {
  nb::object type = import_sibling(module, kHolder).attr("BuildError");
  nb::list command;
  for (const auto& word : f.argv) command.append(path_to_py(word));
  // An empty status (exit 0 but no wheel) becomes None.
  nb::object status = f.status ? nb::object(nb::int_(*f.status)) : nb::object(nb::none());
  nb::object err = type(nb::str(message), "command"_a = command, "cwd"_a = path_to_py(f.cwd), "returncode"_a = status,
                        "log_path"_a = path_to_py(f.log_path));
  // The instance becomes the pending exception; python_error picks it up, and it is raised again
  // when control returns to Python.
  PyErr_SetObject(type.ptr(), err.ptr());
  throw nb::python_error();
}

}  // namespace kelvor_py
