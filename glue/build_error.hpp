#pragma once
// BuildError, raised when a child of a build fails: one class for the whole
// package, created by the extension builder's module and looked up there by
// every module that raises it, exposed as kelvor_build.BuildError.
#include <nanobind/nanobind.h>

#include "kelvor/process.hpp"

namespace kelvor_py {

// Creates the class as `m.BuildError`.
void def_build_error(nanobind::module_& m);

// Raises BuildError(message) carrying what failed; `module` is the raising
// module, a sibling of the one that holds the class.
[[noreturn]] void raise_build_error(nanobind::handle module, const char* message, const kelvor::process::Failure& f);

// Runs `body` with the GIL released; a failed child it reports
// (kelvor::process::ChildFailed) is raised as BuildError(message(failure)).
template <class Message, class Body>
auto run_build(nanobind::handle module, Message&& message, Body&& body) -> decltype(body()) {
  try {
    nanobind::gil_scoped_release unlocked;
    return body();
  } catch (const kelvor::process::ChildFailed& e) {
    raise_build_error(module, message(e.failure), e.failure);
  }
}

}  // namespace kelvor_py
