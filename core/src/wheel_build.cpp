/*
 * Builds one wheel for a package with an external `python -m build`. It works out platform tags,
 * the host machine name and a scratch layout under target/tmp. The intended order is folders(),
 * then stage(), which copies the sources into that layout and clears the old dist folder, then
 * build(). build() runs the child, takes the wheel it left in dist and copies it to
 * target/dist/<name>. Because stage() empties dist first, build() finds only the wheel of this
 * run.
 */
#include "kelvor/wheel_build.hpp"

#include <sys/utsname.h>

#include <map>
#include <mutex>

#include "kelvor/build_tree.hpp"
#include "kelvor/fs.hpp"
#include "kelvor/os_error.hpp"
#include "kelvor/paths.hpp"
#include "kelvor/process.hpp"

namespace kelvor::wheel {

// Only Windows and macOS map arm64; Linux uses the raw name. For "aarch64" this gives win_arm64,
// macosx_10_9_arm64 and manylinux2014_aarch64; for "x86_64" it gives win_amd64, macosx_10_9_x86_64
// and manylinux2014_x86_64.
std::vector<PlatformTags> platform_tags(std::string_view machine) {
  const std::string m(machine);
  const bool arm64 = m == "aarch64" || m == "arm64";
  return {
      {"win32", arm64 ? "win_arm64" : "win_amd64", "Microsoft :: Windows"},
      {"darwin", "macosx_10_9_" + (arm64 ? std::string("arm64") : m), "MacOS :: MacOS X"},
      {"linux", "manylinux2014_" + m, "POSIX :: Linux"},
  };
}

std::string machine() {
  struct utsname u;
  // Fallback used only when uname fails.
  return ::uname(&u) == 0 ? u.machine : "x86_64";
}

// For target "out" and name "pkg": work out/tmp, copy out/tmp/package-src/pkg, dist out/tmp/dist,
// script out/tmp/setup.py.
Folders folders(const std::string& target, const std::string& name) {
  Folders f;
  f.work = paths::join(target, "tmp");
  f.package_root = paths::join(f.work, "package-src");
  f.package_copy = paths::join(f.package_root, name);
  f.dist = paths::join(f.work, "dist");
  f.setup_script = paths::join(f.work, "setup.py");
  return f;
}

void stage(const std::string& src, const std::string& target, const std::string& name, const Folders& f) {
  fs::make_dirs(f.package_root);
  // The old copy goes first so files deleted from the sources do not linger in the next wheel.
  build::remove_tree_if_exists(f.package_copy);
  // Build outputs inside the package are not packed into it.
  fs::copy_tree(src, f.package_copy, build::output_dirs(paths::abspath(target), name));
  build::remove_tree_if_exists(f.dist);
}

std::vector<std::string> build_command(const std::string& python) {
  static std::mutex lock;
  // The probe result is cached per interpreter path for the process lifetime. The mutex stays held
  // during the probe, so concurrent callers probe each interpreter once.
  static std::map<std::string, bool> known;
  std::vector<std::string> argv = {python, "-m", "build", "--wheel"};
  std::lock_guard<std::mutex> hold(lock);
  auto it = known.find(python);
  if (it == known.end()) {
    bool has = false;
    try {
      // --no-isolation is added only when setuptools and wheel already import. An interpreter that
      // cannot start is cached as false.
      has = process::run_capture({python, "-c", "import setuptools, wheel"}).status == 0;
    } catch (const OsError&) {
      // Not startable: the build itself reports it.
    }
    it = known.emplace(python, has).first;
  }
  if (it->second) argv.push_back("--no-isolation");
  return argv;
}

std::string build(const std::string& python, const std::string& target, const std::string& name, const Folders& f,
                  const std::string& log_path) {
  // Built up front so both failures below report the same command, cwd and log. The status stays
  // empty for a run that exits 0 but leaves no wheel.
  process::Failure failure{build_command(python), paths::abspath(f.work), std::nullopt, log_path};
  const process::Status status = process::run_logged(failure.argv, failure.cwd, log_path);
  if (status != 0) {
    failure.status = status;
    throw process::ChildFailed(std::move(failure));
  }
  std::string wheel;
  // Takes the first .whl in listing order.
  for (const auto& n : fs::list_dir(f.dist))
    if (n.ends_with(".whl")) {
      wheel = n;
      break;
    }
  if (wheel.empty()) throw process::ChildFailed(std::move(failure));
  const std::string dir = paths::join(target, "dist", name);
  fs::make_dirs(dir);
  fs::copy_file(paths::join(f.dist, wheel), paths::join(dir, wheel));
  // The returned path is the copy under target, not the file in the scratch dist.
  return paths::join(dir, wheel);
}

}  // namespace kelvor::wheel
