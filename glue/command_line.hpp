#pragma once
// `python -m kelvor_build`: the build driver for people who do not write
// Python. A click group (template, wheel, ext-wheel, publish) whose commands
// read a build configuration and run one method of the driver.
#include <nanobind/nanobind.h>

namespace kelvor_py {

// The click group; each command makes a fresh `driver_class()` to run.
nanobind::object make_cli(nanobind::handle driver_class);

}  // namespace kelvor_py
