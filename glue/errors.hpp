#pragma once
// Turns core exceptions into the Python exceptions callers expect.
#include <nanobind/nanobind.h>

#include <string>

namespace kelvor_py {

// The name of an object's type, as Python's own messages give it ("dict").
std::string type_name_of(nanobind::handle obj);

// Raises the Python exception `type` with `message`: a python_error that
// callers handle like any error raised by Python code.
[[noreturn]] void raise_py(PyObject* type, const std::string& message);

// TypeError "fn() argument 'arg' must be expected, not <type of got>", the
// text Python's own argument checks give.
[[noreturn]] void raise_arg_type(const char* fn, const char* arg, const char* expected, nanobind::handle got);

// kelvor::OsError -> the OSError subclass matching its errno, with the
// path(s) as filename(s); kelvor::base64::DecodeError and token::OpenError ->
// ValueError (nanobind maps std::invalid_argument already). Safe to call from
// every module: the translator is registered once per process.
void register_error_translators();

}  // namespace kelvor_py
