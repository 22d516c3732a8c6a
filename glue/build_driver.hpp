#pragma once
// The build driver's methods (KelvorBuildMain): one build configuration (a
// dict) drives plain or compiled wheel builds for every configured
// interpreter, remote dispatch to build servers, the saved source copy and
// the upload with twine.
//
// The driver does no building itself: it calls build_cython_extensions,
// build_cython_wheel and send_app as attributes of `builders` (the driver's
// module), looked up at each call, so a caller that replaces one of them sees
// the replacement used. Methods reach one another through `self`, so a method
// replaced on an instance is the one that runs.
#include <nanobind/nanobind.h>

namespace kelvor_py::driver {

// A plain wheel per interpreter of python_config, then the saved sources;
// the wheel paths.
nanobind::list build_wheel(nanobind::handle builders, nanobind::handle self, nanobind::handle config);

// A compiled wheel per interpreter; with `fast` true also the build handed
// to every server of url_config. (wheel_paths, failures), a failure being
// (name, url).
nanobind::tuple build_ext_wheel(nanobind::handle builders, nanobind::handle self, nanobind::handle config,
                                nanobind::handle fast);

// The builds above followed by the upload of their local wheels.
nanobind::object build_wheel_pypi(nanobind::handle self, nanobind::handle config);
nanobind::tuple build_ext_wheel_pypi(nanobind::handle self, nanobind::handle config);

// The build server's entry: a compiled build with remote dispatch and its upload.
void build_ext_wheel_pypi_fastapi(nanobind::handle self, nanobind::handle config);

// Replaces the saved copy <target_path>/lib/<name>/<name>-<version> of the sources.
void save_lib(nanobind::handle sources, nanobind::handle target_path, nanobind::handle name,
              nanobind::handle version);

// `twine upload <wheel>` for each wheel in order; a failing upload does not
// stop the others.
void upload_pypi(nanobind::handle wheel_paths);

// Every CPython 3.9+ of this machine that can build, one per minor version:
// PATH, pyenv's versions, a `py` launcher. The list is shown once on stderr.
nanobind::list find_interpreters();

}  // namespace kelvor_py::driver
