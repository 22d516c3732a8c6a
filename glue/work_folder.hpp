#pragma once
// The builders' work folder: removed at the end of a call whose `clear` is
// true, on success and on failure alike.
#include <nanobind/nanobind.h>

#include <string>

#include "kelvor/build_tree.hpp"

namespace kelvor_py {

// Runs `body` (returning nb::object), then removes `folder` when `clear`.
// An error of the removal itself takes the place of the body's.
template <class Body>
nanobind::object with_work_folder(const std::string& folder, bool clear, Body&& body) {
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
