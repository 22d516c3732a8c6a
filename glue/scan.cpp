/*
 * Exposes the core's tree scan to Python. path_file_dict converts the root and skip names, runs
 * kelvor::scan_tree with the GIL released, and scan_to_dict turns the result into a dict from key
 * to file-name list.
 */
#include "scan.hpp"

#include "pypath.hpp"

namespace nb = nanobind;

namespace kelvor_py {

nb::dict scan_to_dict(const std::vector<kelvor::ScannedDir>& dirs) {
  nb::dict result;
  for (const auto& d : dirs) {
    nb::list files;
    for (const auto& f : d.files) files.append(path_to_py(f));
    // Dict assignment overwrites, so a repeated key keeps only its last list.
    result[path_to_py(d.key)] = files;
  }
  return result;
}

nb::dict path_file_dict(nb::handle obj, nb::handle skip_dir, nb::handle skip_file) {
  kelvor::ScanOptions opts;
  for (auto& n : names_from_py(skip_dir)) opts.skip_dirs.insert(std::move(n));
  for (auto& n : names_from_py(skip_file)) opts.skip_files.insert(std::move(n));
  // Every Python object is converted before the GIL is released, so the scan works only on C++
  // values.
  std::string root = path_from_py(obj);
  std::vector<kelvor::ScannedDir> dirs;
  {
    nb::gil_scoped_release unlocked;
    dirs = kelvor::scan_tree(root, opts);
  }
  return scan_to_dict(dirs);
}

void def_path_file_dict(nb::module_& m) {
  m.def("_path_file_dict", &path_file_dict, nb::arg("obj"), nb::arg("skip_dir") = nb::none(),
        nb::arg("skip_file") = nb::none(),
        "Scan a directory tree: {relative dir: [file names]} in depth-first order.");
}

}  // namespace kelvor_py
