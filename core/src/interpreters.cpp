#include "kelvor/interpreters.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>
#include <sstream>

#include "kelvor/fs.hpp"
#include "kelvor/paths.hpp"
#include "kelvor/process.hpp"

namespace kelvor::interpreters {

namespace {

// Prints "X.Y" when this interpreter is CPython 3.9+ and has what a build imports.
constexpr const char* kProbe =
    "import sys\n"
    "if sys.implementation.name != 'cpython' or sys.version_info < (3, 9): raise SystemExit(1)\n"
    "import Cython, setuptools, build\n"
    "print('%d.%d' % sys.version_info[:2])\n";

bool executable_file(const std::string& p) { return fs::is_file(p) && ::access(p.c_str(), X_OK) == 0; }

std::string real(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) out.emplace_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

// python3.N names of a folder, highest N first, then python3 and python.
std::vector<std::string> pythons_in(const std::string& dir) {
  std::vector<std::pair<int, std::string>> versioned;
  for (const auto& n : names_in(dir)) {
    if (!n.starts_with("python3.")) continue;
    const std::string minor = n.substr(8);
    if (minor.empty() || !std::all_of(minor.begin(), minor.end(), ::isdigit)) continue;
    versioned.emplace_back(std::stoi(minor), n);
  }
  std::sort(versioned.rbegin(), versioned.rend());
  std::vector<std::string> out;
  for (const auto& [_, n] : versioned) out.push_back(paths::join(dir, n));
  out.push_back(paths::join(dir, "python3"));
  out.push_back(paths::join(dir, "python"));
  return out;
}

}  // namespace

std::vector<std::string> candidates(const Places& where) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& p) {
    if (!executable_file(p)) return;
    // A virtual environment's interpreter links to its base one but is not
    // the same interpreter: the folder it is called from counts as well.
    if (seen.insert(real(paths::dirname(p)) + "\n" + real(p)).second) out.push_back(p);
  };
  std::string py_launcher;
  std::stringstream path_list(where.path_env);
  for (std::string dir; std::getline(path_list, dir, ':');) {
    if (dir.empty() || paths::basename(paths::normpath(dir)) == "shims") continue;
    for (const auto& p : pythons_in(dir)) add(p);
    if (py_launcher.empty() && executable_file(paths::join(dir, "py"))) py_launcher = paths::join(dir, "py");
  }
  if (!where.pyenv_root.empty()) {
    const std::string versions = paths::join(where.pyenv_root, "versions");
    std::vector<std::string> names = names_in(versions);
    std::sort(names.rbegin(), names.rend());
    for (const auto& v : names)
      if (v != "." && v != "..") add(paths::join(versions, v, "bin", "python3"));
  }
  if (!py_launcher.empty()) {
    // The launcher prints one interpreter per line; the path is the line's last word.
    process::Captured listed;
    try {
      listed = process::run_capture({py_launcher, "--list-paths"});
    } catch (...) {
      listed.status = -1;
    }
    if (listed.status == 0) {
      std::stringstream lines(listed.out);
      for (std::string line; std::getline(lines, line);) {
        size_t cut = line.find_last_of(" \t");
        std::string p = cut == std::string::npos ? line : line.substr(cut + 1);
        if (!p.empty() && p.front() == '/') add(p);
      }
    }
  }
  return out;
}

std::vector<Found> find_all(const Places& where) {
  std::vector<Found> found;
  std::set<std::string> versions;
  for (const auto& p : candidates(where)) {
    process::Captured r;
    try {
      r = process::run_capture({p, "-c", kProbe});
    } catch (...) {
      continue;
    }
    std::string v = r.out;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    if (r.status != 0 || v.empty() || !versions.insert(v).second) continue;
    found.push_back({v, p});
  }
  auto minor = [](const Found& f) { return std::stoi(f.version.substr(f.version.find('.') + 1)); };
  std::stable_sort(found.begin(), found.end(), [&](const Found& a, const Found& b) { return minor(a) > minor(b); });
  return found;
}

}  // namespace kelvor::interpreters
