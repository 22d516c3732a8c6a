#pragma once
// The fill-in template of a build configuration (`python -m kelvor_build
// template`, KelvorBuildMain._build_config()): every value is a help text.
#include <nanobind/nanobind.h>

namespace kelvor_py {

// A fresh template each call: callers may fill it in place.
nanobind::dict build_config_template();

}  // namespace kelvor_py
