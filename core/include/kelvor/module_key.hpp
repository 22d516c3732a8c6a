#pragma once
// The module cache key: everything that changes a compiled module and
// nothing that does not (no path of the sources or the output).
#include <string>
#include <utility>
#include <vector>

namespace kelvor::compile {

struct KeyInputs {
  std::string toolkit_version;
  std::string template_text;                                  // the setup-script template
  std::vector<std::pair<std::string, std::string>> settings;  // CC, CFLAGS, ... as the environment gives them
  std::vector<std::string> declaration_files;                 // the package's .pxd / .pxi files (absolute)
  std::string declaration_root;                               // their names are keyed relative to it
};

// The part of the key a build's modules share, with the target interpreter
// `python` asked what shapes its modules (version and ABI, Cython,
// setuptools, the compiler and its flags). "" when it cannot be asked: the
// build then runs without the cache, and its compiles report the problem.
std::string shared_key(const std::string& python, KeyInputs inputs);

// One module's key: the shared part, its qualified name and its source bytes.
std::string module_key(const std::string& shared, const std::string& qualified_name, const std::string& source);

}  // namespace kelvor::compile
