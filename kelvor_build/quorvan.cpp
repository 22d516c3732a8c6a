// Module quorvan: the build driver `KelvorBuildMain` (glue build_driver), the
// `python -m kelvor_build` command (glue command_line) and the build
// backend's entry points (glue project_build).
//
// build_cython_extensions, build_cython_wheel and send_app are attributes of
// this module, and the driver looks them up here at each call, so a caller
// that replaces one of them sees the replacement used.
#include <nanobind/nanobind.h>

#include "build_driver.hpp"
#include "command_line.hpp"
#include "config_template.hpp"
#include "errors.hpp"
#include "modules.hpp"
#include "project_build.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// This module, where the driver looks up the builder functions.
nb::handle g_module;

struct KelvorBuildMain {};

}  // namespace

NB_MODULE(quorvan, m) {
  namespace driver = kelvor_py::driver;
  kelvor_py::register_error_translators();
  g_module = m;
  nb::module_::import_("os");
  nb::module_::import_("asyncio");
  nb::module_::import_("shutil");
  m.attr("build_cython_wheel") = kelvor_py::import_sibling(m, "trenlow").attr("build_cython_wheel");
  m.attr("build_cython_extensions") = kelvor_py::import_sibling(m, "belmith").attr("build_cython_extensions");
  m.attr("send_app") = kelvor_py::import_sibling(m, "sarvick").attr("send_app");

  // Instances take attributes, and the methods call one another through the
  // instance: a method replaced on an instance is the one that runs.
  nb::class_<KelvorBuildMain> cls(m, "KelvorBuildMain",
                                  "Runs whole builds from one build configuration (see _build_config()).",
                                  nb::dynamic_attr());
  cls.def(nb::init<>())
      .def_static("_build_config", &kelvor_py::build_config_template,
                  "A fresh fill-in template of the build configuration; its values are help texts.")
      .def(
          "_build_wheel", [](nb::handle self, nb::handle config) { return driver::build_wheel(g_module, self, config); },
          "config"_a.none(),
          "Build a plain wheel per interpreter of python_config, save the sources; returns the wheel paths.")
      .def(
          "_build_ext_wheel",
          [](nb::handle self, nb::handle config, nb::handle fast) {
            return driver::build_ext_wheel(g_module, self, config, fast);
          },
          "config"_a.none(), "fast"_a.none() = false,
          "Build a compiled wheel per interpreter; with fast true also hand the build to every server of "
          "url_config. Returns (wheel_paths, failures).")
      .def_static("_save_lib", &driver::save_lib, "sources"_a.none(), "target_path"_a.none(), "name"_a.none(),
                  "version"_a.none(), "Replace the saved copy <target_path>/lib/<name>/<name>-<version> of the sources.")
      .def("_build_wheel_pypi", &driver::build_wheel_pypi, "config"_a.none(),
           "Plain wheels, then their upload with twine.")
      .def("_build_ext_wheel_pypi", &driver::build_ext_wheel_pypi, "config"_a.none(),
           "Compiled wheels with remote dispatch, then the upload of the local wheels with twine.")
      .def("build_ext_wheel_pypi_fastapi", &driver::build_ext_wheel_pypi_fastapi, "config"_a.none(),
           "The build server's entry: a compiled build and its upload; returns None.")
      .def_static("_upload_pypi", &driver::upload_pypi, "wheel_paths"_a.none(),
                  "Run `twine upload <wheel>` for each wheel in order; a failing upload does not stop the others.");

  m.def("_find_interpreters", &driver::find_interpreters,
        "Every CPython 3.9+ of this machine that can build (Cython, setuptools, build), one per minor version.");
  // The build backend's work (kelvor_build.backend holds the hooks).
  m.def(
      "_project_wheel",
      [](nb::handle directory) { return kelvor_py::project_wheel(g_module.attr("build_cython_extensions"), directory); },
      "wheel_directory"_a, "Compile the project of ./pyproject.toml into a wheel in `wheel_directory`; its file name.");
  m.def("_project_metadata", &kelvor_py::project_metadata, "metadata_directory"_a,
        "Write the project's .dist-info folder into `metadata_directory`; its name.");
  m.def("_project_sdist", &kelvor_py::project_sdist, "sdist_directory"_a,
        "Write the project's source distribution into `sdist_directory`; its file name.");
  m.attr("_cli") = kelvor_py::make_cli(cls);
}
