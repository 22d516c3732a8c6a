#pragma once
// The builders' work folder: emptied before a build starts and removed at
// the end of a call whose `clear` is true, on success and on failure alike.
#include <nanobind/nanobind.h>

#include <string>

#include "kelvor/build_tree.hpp"

namespace kelvor_py {

// Removes `folder` (whatever an earlier build or anybody else left there),
// runs `body` (returning nb::object), then removes `folder` again when
// `clear`. The children of a build run in this folder, which comes first on
// their sys.path: a stale "build/", "setuptools/" or "Cython/" in it would
// run as their code. An error of the final removal takes the place of the
// body's.
template <class Body>
nanobind::object with_work_folder(const std::string& folder, bool clear, Body&& body) {
  {
    nanobind::gil_scoped_release unlocked;
    kelvor::build::remove_tree_if_exists(folder);
  }
  auto clean_up = [&] {
    if (!clear) return;
    nanobind::gil_scoped_release unlocked;
    kelvor::build::remove_tree_if_exists(folder);
  };
  nanobind::object result;
  try {
    result = body();
  } catch (...) {
    clean_up();
    throw;
  }
  clean_up();
  return result;
}

}  // namespace kelvor_py
