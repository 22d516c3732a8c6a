/*
 * Builds a wheel, a bare dist-info folder or a source distribution from the project whose
 * pyproject.toml lies in the current directory. project_wheel passes the project's settings as
 * keywords to the compile callable. It gathers every file below the folder that callable returns,
 * renamed under the package's name with the executable bit kept, and writes them with the
 * dist-info members (METADATA, WHEEL, entry points, licenses) into a wheel tagged for the running
 * interpreter. project_metadata writes those same dist-info members as plain files. project_sdist
 * packs pyproject.toml, the readme, license files and package sources, without build outputs and
 * __pycache__, under name-version/ with a PKG-INFO. Python is called with the GIL held, while file
 * scanning and writing run with it released.
 */
#include "project_build.hpp"

#include <nanobind/stl/string.h>

#include <unistd.h>

#include <algorithm>

#include "kelvor/archive.hpp"
#include "kelvor/build_tree.hpp"
#include "kelvor/fs.hpp"
#include "kelvor/paths.hpp"
#include "kelvor/walk.hpp"
#include "project_file.hpp"
#include "pypath.hpp"

namespace nb = nanobind;
namespace paths = kelvor::paths;
namespace archive = kelvor::archive;
using namespace nb::literals;

namespace kelvor_py {

namespace {

constexpr const char* kGenerator = "kelvor_build";

// Reads pyproject.toml from the interpreter's current directory, so callers must run there;
// messages name it by the bare file name.
Project current_project() {
  std::string cwd = path_from_py(nb::module_::import_("os").attr("getcwd")());
  return read_project(paths::join(cwd, "pyproject.toml"), "pyproject.toml");
}

// Wheel file names spell '-' in a version as '_'.
std::string file_version(std::string v) {
  std::replace(v.begin(), v.end(), '-', '_');
  return v;
}

// For example name "My.Pkg" and version "1.0" give "my_pkg-1.0.dist-info".
std::string dist_info_name(const Project& p) {
  return dist_file_name(p.meta.name) + "-" + file_version(p.meta.version) + ".dist-info";
}

// cpXY-cpXY<abiflags>-<platform> of the running interpreter.
std::string wheel_tag() {
  nb::module_ sys = nb::module_::import_("sys");
  nb::object vi = sys.attr("version_info");
  std::string xy = std::to_string(nb::cast<int>(vi[0])) + std::to_string(nb::cast<int>(vi[1]));
  std::string impl = nb::cast<std::string>(sys.attr("implementation").attr("name"));
  // sys.abiflags does not exist on every platform; getattr falls back to the empty string when it
  // is absent.
  std::string abiflags = nb::cast<std::string>(nb::getattr(sys, "abiflags", nb::str("")));
  // CPython 3.12 gives "cp312"; any other implementation uses the first two letters of its name
  // plus the version digits.
  std::string interp = (impl == "cpython" ? "cp" : impl.substr(0, 2)) + xy;
  std::string plat = nb::cast<std::string>(nb::module_::import_("sysconfig").attr("get_platform")());
  // Platform separators become underscores, e.g. "linux-x86_64" turns into "linux_x86_64", so
  // CPython 3.12 with no abiflags yields "cp312-cp312-linux_x86_64".
  for (auto& c : plat) c = (c == '-' || c == '.') ? '_' : c;
  return interp + "-" + interp + abiflags + "-" + plat;
}

// Any Python error from the metadata lookup, such as the distribution not being installed, gives
// "unknown" so the WHEEL file is still written.
std::string package_version() {
  try {
    return nb::cast<std::string>(nb::module_::import_("importlib.metadata").attr("version")("kelvor_build"));
  } catch (nb::python_error&) {
    return "unknown";
  }
}

// The dist-info files besides RECORD: METADATA, WHEEL, entry points, licenses.
std::vector<archive::Member> dist_info_members(const Project& p, const std::string& tag) {
  const std::string di = dist_info_name(p);
  std::vector<archive::Member> out;
  // Each member is a name inside the archive, a source path to copy from and inline data;
  // generated files leave the source path empty, license files leave the data empty.
  out.push_back({di + "/METADATA", "", kelvor::metadata::render(p.meta)});
  out.push_back({di + "/WHEEL", "",
                 "Wheel-Version: 1.0\nGenerator: " + std::string(kGenerator) + " " + package_version() +
                     "\nRoot-Is-Purelib: false\nTag: " + tag + "\n"});
  std::string eps = entry_points_text(p);
  if (!eps.empty()) out.push_back({di + "/entry_points.txt", "", eps});
  std::vector<std::string> licenses = p.meta.license_files;
  if (!p.license_file.empty()) licenses.push_back(p.license_file);
  // License files keep their path relative to the project folder under licenses/ and are read from
  // disk when the archive is written.
  for (const auto& f : licenses) out.push_back({di + "/licenses/" + f, paths::join(p.dir, f), ""});
  return out;
}

// Every file below `root` as (path relative to `base`, absolute path), sorted.
std::vector<std::pair<std::string, std::string>> files_below(const std::string& root, const std::string& base,
                                                             const kelvor::ScanOptions& opts) {
  std::vector<std::pair<std::string, std::string>> out;
  // Absolute paths are rebuilt from the parent of root plus each scanned entry's key and file
  // name; base must be a prefix of every such path, since the relative part is cut off after base
  // and one separator.
  const std::string parent = paths::dirname(root);
  for (const auto& d : kelvor::scan_tree(root, opts))
    for (const auto& f : d.files) {
      std::string abs = paths::join(parent, d.key, f);
      std::string rel = abs.substr(base.size() + 1);
      out.emplace_back(rel, abs);
    }
  // Sorting makes the member order independent of the scan order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

nb::str project_wheel(nb::handle compile, nb::handle directory) {
  Project p = current_project();
  const std::string out_dir = path_from_py(directory);
  const std::string package = paths::basename(p.sources);
  const std::string tag = wheel_tag();
  // The builders append their children's output to ./logs (front ends run
  // this in the project's folder, or in an unpacked source distribution).
  kelvor::fs::make_dirs(paths::join(path_from_py(nb::module_::import_("os").attr("getcwd")()), "logs"));

  // Keyword names match the compile callable's parameters; jobs is passed only when the project
  // sets it.
  nb::dict kw;
  kw["sources"] = path_to_py(p.sources);
  kw["name"] = path_to_py(package);
  kw["target_path"] = path_to_py(p.target_path);
  kw["clear"] = p.clear;
  if (p.jobs) kw["jobs"] = *p.jobs;
  // The returned path is scanned as a folder below, and its parent becomes the base of the
  // relative names.
  const std::string ext = path_from_py(compile(**kw));

  std::vector<archive::Member> members;
  const std::string ext_parent = paths::dirname(ext);
  // Built before the GIL is released because it calls into Python for the package version.
  std::vector<archive::Member> dist_info = dist_info_members(p, tag);
  {
    nb::gil_scoped_release unlocked;
    // For example with ext "/p/build/kelvor/out" and package "mypkg", rel "out/a.so" loses its
    // "out" prefix and becomes "mypkg/a.so".
    for (const auto& [rel, abs] : files_below(ext, ext_parent, {})) {
      // Inside the wheel the folder carries the package's name, whatever the build called it.
      std::string name = package + rel.substr(paths::basename(ext).size());
      // Archive member names use '/', so any backslash separators are turned into it.
      std::replace(name.begin(), name.end(), '\\', '/');
      // Compiled modules keep the executable bit the linker gave them.
      members.push_back({name, abs, "", ::access(abs.c_str(), X_OK) == 0});
    }
    // The dist-info members follow the package files; only vectors are touched here, so the GIL
    // stays released.
    for (auto& m : dist_info) members.push_back(std::move(m));
  }
  // For example "my_pkg-1.0-cp312-cp312-linux_x86_64.whl".
  const std::string wheel = dist_file_name(p.meta.name) + "-" + file_version(p.meta.version) + "-" + tag + ".whl";
  {
    nb::gil_scoped_release unlocked;
    kelvor::fs::make_dirs(out_dir);
    // RECORD is not among the members; write_wheel receives only its name inside the dist-info
    // folder.
    archive::write_wheel(paths::join(out_dir, wheel), members, dist_info_name(p) + "/RECORD", archive::member_time());
  }
  // Only the base file name is returned, not the path joined with directory.
  return path_to_py(wheel);
}

// Writes the same dist-info files as the wheel, but as plain files under directory and without
// RECORD; returns the folder's name.
nb::str project_metadata(nb::handle directory) {
  Project p = current_project();
  const std::string out_dir = path_from_py(directory);
  const std::vector<archive::Member> members = dist_info_members(p, wheel_tag());
  {
    nb::gil_scoped_release unlocked;
    for (const auto& m : members) {
      const std::string path = paths::join(out_dir, m.name);
      kelvor::fs::make_dirs(paths::dirname(path));
      if (m.source_path.empty())
        kelvor::fs::write_file(path, m.data);
      else
        kelvor::fs::copy_file(m.source_path, path);
    }
  }
  return path_to_py(dist_info_name(p));
}

nb::str project_sdist(nb::handle directory) {
  Project p = current_project();
  const std::string out_dir = path_from_py(directory);
  // The version keeps its '-' here, unlike in wheel file names; e.g. "my_pkg-1.0".
  const std::string base = dist_file_name(p.meta.name) + "-" + p.meta.version;
  // The trailing '/' on both sides stops a sibling such as "/a/proj2" from passing as inside
  // "/a/proj"; sources equal to the project folder passes.
  if (!(p.sources + "/").starts_with(p.dir + "/"))
    throw std::invalid_argument(p.file + ": tool.kelvor_build.sources must lie inside the project folder for a source "
                                         "distribution");
  kelvor::metadata::Metadata pkg_info = p.meta;
  const std::string sdist = base + ".tar.gz";
  {
    nb::gil_scoped_release unlocked;
    // pyproject.toml, the readme and license files, the package's plain sources.
    std::vector<std::pair<std::string, std::string>> files;
    auto add_top = [&](const std::string& rel) {
      // Empty names, such as an unset readme or license file, are skipped.
      if (!rel.empty()) files.emplace_back(rel, paths::join(p.dir, rel));
    };
    add_top("pyproject.toml");
    add_top(p.readme_file);
    add_top(p.license_file);
    for (const auto& f : p.meta.license_files) add_top(f);
    kelvor::ScanOptions opts;
    opts.skip_dirs = {"__pycache__"};
    // Build outputs and the target folder are left out even when they lie under the sources.
    opts.skip_paths = kelvor::build::output_dirs(p.target_path, paths::basename(p.sources));
    opts.skip_paths.push_back(p.target_path);
    for (auto& f : files_below(p.sources, p.dir, opts)) files.push_back(std::move(f));
    std::sort(files.begin(), files.end());
    // Sorting then unique drops exact duplicate pairs, e.g. a readme or license file that also
    // lies under the sources or is listed twice.
    files.erase(std::unique(files.begin(), files.end()), files.end());

    std::vector<archive::Member> members;
    members.push_back({base + "/PKG-INFO", "", kelvor::metadata::render(pkg_info)});
    for (const auto& [rel, abs] : files) members.push_back({base + "/" + rel, abs, ""});
    kelvor::fs::make_dirs(out_dir);
    archive::write_tar_gz(paths::join(out_dir, sdist), members, archive::member_time());
  }
  return path_to_py(sdist);
}

}  // namespace kelvor_py
