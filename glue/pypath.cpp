/*
 * Converts paths, names and a few values between Python objects and the core's byte strings
 * through the CPython API and nanobind. path_from_py and path_to_py are the pair the rest leans
 * on: names_from_py and environ_get both go through path_from_py. Each failure surfaces as the
 * pending Python exception, rethrown as nb::python_error.
 */
#include "pypath.hpp"

namespace nb = nanobind;

namespace kelvor_py {

std::string path_from_py(nb::handle obj) {
  // PyOS_FSPath returns a new reference, or NULL with the error set, so steal takes ownership and
  // the validity check turns NULL into the pending exception.
  nb::object fspath = nb::steal(PyOS_FSPath(obj.ptr()));
  if (!fspath.is_valid()) throw nb::python_error();
  // bytes from os.fspath are already in the file system's form and are copied as they are; passing
  // the size keeps embedded NULs.
  if (PyBytes_Check(fspath.ptr())) return std::string(PyBytes_AS_STRING(fspath.ptr()), PyBytes_GET_SIZE(fspath.ptr()));
  nb::object enc = nb::steal(PyUnicode_EncodeFSDefault(fspath.ptr()));
  if (!enc.is_valid()) throw nb::python_error();
  return std::string(PyBytes_AS_STRING(enc.ptr()), PyBytes_GET_SIZE(enc.ptr()));
}

nb::str path_to_py(std::string_view p) {
  PyObject* s = PyUnicode_DecodeFSDefaultAndSize(p.data(), Py_ssize_t(p.size()));
  if (!s) throw nb::python_error();
  return nb::steal<nb::str>(s);
}

std::vector<std::string> names_from_py(nb::handle obj) {
  std::vector<std::string> out;
  // None gives an empty list; any other iterable, e.g. ['a', b'b'], gives one entry per item, each
  // through path_from_py.
  if (obj.is_none()) return out;
  for (nb::handle item : obj) out.push_back(path_from_py(item));
  return out;
}

std::optional<std::string> environ_get(const char* name) {
  nb::object v = nb::module_::import_("os").attr("environ").attr("get")(name);
  if (v.is_none()) return std::nullopt;
  return path_from_py(v);
}

std::string utf8_of(nb::handle str) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(str.ptr(), &n);
  if (!p) throw nb::python_error();
  return std::string(p, size_t(n));
}

std::string json_dumps(nb::handle obj) {
  return utf8_of(nb::module_::import_("json").attr("dumps")(obj));
}

bool truthy(nb::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

void print_line(nb::handle text) {
  nb::module_::import_("builtins").attr("print")(text);
}

void print_line(std::string_view text) {
  print_line(nb::str(text.data(), text.size()));
}

}  // namespace kelvor_py
