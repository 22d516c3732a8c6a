#include "progress_stderr.hpp"

#include <nanobind/nanobind.h>

#include <string>

#include "pypath.hpp"

namespace nb = nanobind;

namespace kelvor_py {

void write_stderr(std::string_view text) {
  nb::gil_scoped_acquire locked;
  nb::object err = nb::module_::import_("sys").attr("stderr");
  if (err.is_none()) return;
  // File names need not be UTF-8: shown with replacement characters.
  PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace");
  if (!decoded) throw nb::python_error();
  err.attr("write")(nb::steal(decoded));
  err.attr("flush")();
}

void summary_line(std::string_view text) {
  nb::gil_scoped_acquire locked;
  if (environ_get("KELVOR_BUILD_PROGRESS") == "none") return;
  write_stderr(std::string(text) + "\n");
}

kelvor::progress::Reporter stderr_reporter(kelvor::progress::Work work) {
  auto env = [](const char* key) { return environ_get(key).value_or(""); };
  nb::object err = nb::module_::import_("sys").attr("stderr");
  bool tty = false;
  if (!err.is_none() && nb::hasattr(err, "isatty")) {
    try {
      tty = truthy(err.attr("isatty")());
    } catch (nb::python_error&) {
      tty = false;  // a closed or odd stream: no terminal
    }
  }
  // NO_COLOR counts when set to anything but the empty string.
  auto style = kelvor::progress::choose(env("KELVOR_BUILD_PROGRESS"), tty, env("TERM"), !env("NO_COLOR").empty());
  return kelvor::progress::Reporter(style, [](std::string_view text) { write_stderr(text); }, work);
}

}  // namespace kelvor_py
