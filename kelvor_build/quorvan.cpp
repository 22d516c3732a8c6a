// Module quorvan: placeholder until its change lands. A bare KelvorBuildMain
// so that the build server can load; its entry does nothing.
#include <nanobind/nanobind.h>

#include "errors.hpp"

namespace nb = nanobind;

namespace {
struct KelvorBuildMain {};
}  // namespace

NB_MODULE(quorvan, m) {
  kelvor_py::register_error_translators();
  nb::class_<KelvorBuildMain>(m, "KelvorBuildMain")
      .def(nb::init<>())
      .def("build_ext_wheel_pypi_fastapi", [](KelvorBuildMain&, nb::dict) {}, nb::arg("config"));
}
