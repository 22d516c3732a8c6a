#pragma once
// The build server application (`run_app`): the native server
// (kelvor::server::BuildServer) set up from the environment and served until
// Ctrl-C or SIGTERM, with the build route handed to the driver in Python.
#include <nanobind/nanobind.h>

namespace kelvor_py {

// Serves the build API on $KELVOR_BUILD_HOST (default 0.0.0.0):`port` with
// ./fastapi_build_work as the work root. Every build calls
// `module.build_class.build_ext_wheel_pypi_fastapi(config)`, the attribute
// looked up anew for each build, so a replaced driver is the one used.
void run_app(nanobind::handle module, int port);

}  // namespace kelvor_py
