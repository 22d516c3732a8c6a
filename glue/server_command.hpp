#pragma once
// `kelvor-build-server`: the click command that starts the build server.
#include <nanobind/nanobind.h>

namespace kelvor_py {

// The click command `main` (--port/-p, 0-65535, default 5000). Its body
// rewrites "index-url" to "index_url" in ~/.pydistutils.cfg on Linux, then
// calls `module.run_app(port=port)` through the attribute, so that a replaced
// run_app is the one used.
nanobind::object make_server_command(nanobind::handle module);

}  // namespace kelvor_py
