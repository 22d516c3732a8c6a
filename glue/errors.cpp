/*
 * Raises Python exceptions from C++ by setting the Python error indicator and throwing nanobind's
 * python_error. It also registers one translator that maps kelvor's OsError, SpecialFileError and
 * CopyTreeError to OSError, shutil.SpecialFileError and shutil.Error; other C++ exceptions escape
 * its catch clauses and go on to nanobind's other translators.
 */
#include "errors.hpp"

#include <nanobind/nanobind.h>

#include <cerrno>

#include "kelvor/fs.hpp"
#include "kelvor/os_error.hpp"
#include "pypath.hpp"

namespace nb = nanobind;

namespace kelvor_py {

std::string type_name_of(nb::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

void raise_py(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw nb::python_error();
}

void raise_arg_type(const char* fn, const char* arg, const char* expected, nb::handle got) {
  raise_py(PyExc_TypeError, std::string(fn) + "() argument '" + arg + "' must be " + expected + ", not " + type_name_of(got));
}

void register_error_translators() {
  // The first call registers the translator; later calls from other modules return at once.
  static bool done = false;
  if (done) return;
  done = true;
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const kelvor::OsError& e) {
      nb::object f1 = path_to_py(e.path());
      nb::object f2 = e.path2().empty() ? nb::object(nb::none()) : nb::object(path_to_py(e.path2()));
      // errno is set so CPython picks the matching OSError subclass, for example ENOENT gives
      // FileNotFoundError, with the path as its filename.
      errno = e.code();
      PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, f1.ptr(), e.path2().empty() ? nullptr : f2.ptr());
    } catch (const kelvor::fs::SpecialFileError& e) {
      // The types shutil's copies raise, so callers handle both alike.
      nb::str message = nb::str("`{}` is {}").format(path_to_py(e.path()), nb::str(e.kind().c_str()));
      nb::object err = nb::module_::import_("shutil").attr("SpecialFileError")(message);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    } catch (const kelvor::fs::CopyTreeError& e) {
      nb::list entries;
      for (const auto& x : e.entries())
        entries.append(nb::make_tuple(path_to_py(x.src), path_to_py(x.dst), path_to_py(x.why)));
      // shutil.Error gets a list of (src, dst, why) tuples, the shape shutil.copytree gives.
      nb::object err = nb::module_::import_("shutil").attr("Error")(entries);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    }
  });
}

}  // namespace kelvor_py
