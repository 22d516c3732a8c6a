/*
 * Builds the cache keys for compiled modules. `shared_key` runs a probe script in the target
 * interpreter. The probe prints its version, ABI, platform, build settings, Cython and setuptools
 * versions and the compiler's `--version` output. That output is hashed together with the toolkit
 * version, the template, the settings and each declaration file's relative path and contents.
 * `module_key` adds one module's qualified name and source contents to that shared key.
 */
#include "kelvor/module_key.hpp"

#include <algorithm>

#include "kelvor/module_cache.hpp"
#include "kelvor/os_error.hpp"
#include "kelvor/process.hpp"

namespace kelvor::compile {
namespace {

// Run by the target interpreter, with the environment the compiles get.
constexpr const char* kProbeScript = R"(import os, platform, shlex, subprocess, sys, sysconfig
v = sysconfig.get_config_vars()
print(sys.version, sys.abiflags, sys.implementation.cache_tag, platform.machine(), sysconfig.get_platform())
for k in ("EXT_SUFFIX", "SOABI", "CC", "CFLAGS", "CCSHARED", "LDSHARED", "LDFLAGS", "CPPFLAGS", "OPT", "BLDSHARED"):
    print(k, v.get(k))
import Cython
print("Cython", Cython.__version__)
try:
    from importlib.metadata import version
    print("setuptools", version("setuptools"))
except Exception as e:
    print("setuptools", type(e).__name__)
cc = shlex.split(os.environ.get("CC") or v.get("CC") or "cc")[:1]
print(subprocess.run(cc + ["--version"], capture_output=True, text=True).stdout)
)";

}  // namespace

std::string shared_key(const std::string& python, KeyInputs in) {
  process::Captured probe;
  try {
    probe = process::run_capture({python, "-c", kProbeScript});
  } catch (const OsError&) {
    return {};
  }
  // An empty string means no key: either the probe could not be started or it failed.
  if (probe.status != 0) return {};
  cache::KeyBuilder key;
  key.add("toolkit", in.toolkit_version).add("template", in.template_text).add("interpreter", probe.out);
  for (const auto& [k, v] : in.settings) key.add(k, v);
  // Declarations anywhere in the package shape every module of it.
  std::sort(in.declaration_files.begin(), in.declaration_files.end());
  for (const auto& f : in.declaration_files) {
    // Only the length of `declaration_root` is removed: with root "/p", "/p/a/b.pxd" becomes
    // "/a/b.pxd". std::min keeps substr in range for shorter paths.
    key.add("declaration", f.substr(std::min(f.size(), in.declaration_root.size())));
    key.add_file("content", f);
  }
  return key.hex();
}

std::string module_key(const std::string& shared, const std::string& qualified_name, const std::string& source) {
  cache::KeyBuilder key;
  // The source file's contents are hashed, so an unreadable source throws OsError.
  key.add("build", shared).add("module", qualified_name).add_file("source", source);
  return key.hex();
}

}  // namespace kelvor::compile
