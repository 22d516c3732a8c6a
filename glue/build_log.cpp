/*
 * Joins the working directory of the moment, the folder logs and a file name built from kind and
 * name.
 */
#include "build_log.hpp"

#include "kelvor/paths.hpp"

namespace kelvor_py {

std::string build_log_path(const char* kind, const std::string& name) {
  return kelvor::paths::join(kelvor::paths::current_dir(), "logs",
                             std::string("build_output_") + kind + "_" + name + ".log");
}

}  // namespace kelvor_py
