// Module belmith: the extension builder (placeholder: scan only).
#include <nanobind/nanobind.h>

#include "errors.hpp"
#include "scan.hpp"

namespace nb = nanobind;

NB_MODULE(belmith, m) {
  kelvor_py::register_error_translators();
  kelvor_py::def_path_file_dict(m);
}
