#pragma once
// `_change_dir(destination)`: a scope that makes `destination` the process's
// working directory and restores the previous one however the block ends.
// The builders themselves never use it: their children get their own working
// directory. It is kept for callers that want the scope.
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "pypath.hpp"

namespace kelvor_py {

struct CwdScopeState {
  std::string destination;
  std::vector<std::string> restore;  // one entry per open __enter__, innermost last
  void enter();
  void exit();
};

// nanobind registers each C++ type once per process, so every module binds
// its own instantiation under the same Python name.
template <int ModuleId>
struct CwdScope : CwdScopeState {};

template <int ModuleId>
void def_change_dir(nanobind::module_& m) {
  namespace nb = nanobind;
  using Scope = CwdScope<ModuleId>;
  nb::class_<Scope>(m, "_change_dir",
                    "Context manager: chdir to `destination` on entry, back to the previous directory on exit.")
      .def(
          "__init__",
          [](Scope* self, nb::handle destination) {
            std::string dest = path_from_py(destination);
            new (self) Scope();
            self->destination = std::move(dest);
          },
          nb::arg("destination"))
      .def("__enter__", [](Scope& s) { s.enter(); })
      .def(
          "__exit__",
          [](Scope& s, nb::handle, nb::handle, nb::handle) {
            s.exit();
            return false;  // the block's exception, if any, goes on
          },
          nb::arg("exc_type").none(), nb::arg("exc_value").none(), nb::arg("traceback").none());
}

}  // namespace kelvor_py
