#pragma once
// What several modules of the package share about the package itself.
#include <nanobind/nanobind.h>

namespace kelvor_py {

// Imports the module `name` that lies next to `m` in its package ("pkg.name"
// for "pkg.m"), or the top-level `name` when `m` is itself top-level.
nanobind::module_ import_sibling(nanobind::handle m, const char* name);

// The built-in token key as bytes, the default of the `key` arguments.
nanobind::bytes default_key_bytes();

}  // namespace kelvor_py
