#pragma once
// Where a build's child processes write: "<cwd>/logs/build_output_<kind>_<name>.log",
// with the caller's working directory of the moment. The folder `logs` is not
// created: a missing one is the caller's FileNotFoundError.
#include <string>

namespace kelvor_py {

std::string build_log_path(const char* kind, const std::string& name);

}  // namespace kelvor_py
