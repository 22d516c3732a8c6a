#pragma once
// The wheel build of a package folder: the platform tags a wheel carries,
// the work copy it is packed from, and `python -m build --wheel` run on a
// setup script the caller has written.
#include <string>
#include <string_view>
#include <vector>

namespace kelvor::wheel {

// A wheel's platform tag and operating-system classifier on a system
// (`platform` as sys.platform names it).
struct PlatformTags {
  std::string platform, plat_name, operating_system;
};

// The tags on Windows, macOS and Linux for the processor `machine` (uname -m).
std::vector<PlatformTags> platform_tags(std::string_view machine);

// The processor this runs on (uname -m); "x86_64" when it cannot be asked.
std::string machine();

// The tags on any other system.
inline constexpr const char* kAnyPlatform = "any";
inline constexpr const char* kAnyOperatingSystem = "OS Independent";

// The folders of one build below "<target>/tmp", its work folder. The copy is
// packed from a folder that no import can name: in the work folder itself
// (first on the build tools' sys.path) a package named like one of their
// modules (build, pip, packaging, ...) would run in their place.
struct Folders {
  std::string work;          // <target>/tmp
  std::string package_root;  // <target>/tmp/package-src
  std::string package_copy;  // <target>/tmp/package-src/<name>
  std::string dist;          // <target>/tmp/dist: where the build front end writes
  std::string setup_script;  // <target>/tmp/setup.py
};
Folders folders(const std::string& target, const std::string& name);

// The work copy of the package `src` (without the build's own output
// folders), and no wheels of an earlier build left to be mistaken for this one's.
void stage(const std::string& src, const std::string& target, const std::string& name, const Folders& f);

// `python -m build --wheel`, with `--no-isolation` when `python` has what the
// setup script needs (setuptools and wheel): then the front end does not
// fill an isolated environment from the package index for every wheel.
// Asked once per interpreter and process.
std::vector<std::string> build_command(const std::string& python);

// Runs the build in the work folder with its output appended to `log_path`
// and copies the wheel it wrote to "<target>/dist/<name>"; returns that
// copy's path. Throws process::ChildFailed with the exit status when the
// build fails, without one when it wrote no wheel.
std::string build(const std::string& python, const std::string& target, const std::string& name, const Folders& f,
                  const std::string& log_path);

}  // namespace kelvor::wheel
