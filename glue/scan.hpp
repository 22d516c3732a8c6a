#pragma once
// The Python face of the source tree scan, shared by every module that
// exposes `_path_file_dict`.
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "kelvor/walk.hpp"

namespace kelvor_py {

// Runs the scan with the GIL released and returns {key: [file, ...]} in walk order.
nanobind::dict path_file_dict(nanobind::handle obj, nanobind::handle skip_dir, nanobind::handle skip_file);

// Converts a finished scan into the dictionary above.
nanobind::dict scan_to_dict(const std::vector<kelvor::ScannedDir>& dirs);

// Registers `_path_file_dict(obj, skip_dir=None, skip_file=None)` on `m`.
void def_path_file_dict(nanobind::module_& m);

}  // namespace kelvor_py
