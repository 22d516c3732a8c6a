#pragma once
// Builds of a project described by its pyproject.toml, as build front ends
// (pip, build, cibuildwheel) ask for them: a wheel of compiled modules for
// the running interpreter, its metadata alone, and a source distribution.
#include <nanobind/nanobind.h>

namespace kelvor_py {

// Each reads "pyproject.toml" in the current directory and returns the base
// name of what it wrote into `directory`. `compile` is the extension builder
// (build_cython_extensions), called with keywords.
nanobind::str project_wheel(nanobind::handle compile, nanobind::handle directory);
nanobind::str project_metadata(nanobind::handle directory);
nanobind::str project_sdist(nanobind::handle directory);

}  // namespace kelvor_py
