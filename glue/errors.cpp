#include "errors.hpp"

#include <nanobind/nanobind.h>

#include <cerrno>

#include "kelvor/os_error.hpp"
#include "pypath.hpp"

namespace nb = nanobind;

namespace kelvor_py {

std::string type_name_of(nb::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

void raise_py(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw nb::python_error();
}

void register_error_translators() {
  static bool done = false;
  if (done) return;
  done = true;
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const kelvor::OsError& e) {
      nb::object f1 = path_to_py(e.path());
      nb::object f2 = e.path2().empty() ? nb::object(nb::none()) : nb::object(path_to_py(e.path2()));
      errno = e.code();
      PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, f1.ptr(), e.path2().empty() ? nullptr : f2.ptr());
    }
  });
}

}  // namespace kelvor_py
