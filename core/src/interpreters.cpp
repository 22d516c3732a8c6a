/*
 * Finds Python interpreters that can run a build. `candidates` collects executables from each PATH
 * folder, from the pyenv versions folder and from the `py` launcher's `--list-paths` output, in
 * that order. It drops repeats by their resolved folder and file. `find_all` runs the probe on
 * each candidate and keeps the first interpreter found for each reported X.Y version. It then
 * orders them by minor version, highest first. `reported_version` separately reads a `--version`
 * reply by splitting it into words as Python's str.split does and taking the dotted parts of the
 * second word.
 */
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

// Needs both a regular file and execute permission for this process; a folder with the x bit fails
// the first test.
bool executable_file(const std::string& p) { return fs::is_file(p) && ::access(p.c_str(), X_OK) == 0; }

// Resolves links and `..`; when realpath fails, for example on a path that does not exist, the
// path is returned unchanged.
std::string real(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// Every entry is returned, "." and ".." included; a folder that cannot be opened gives an empty
// list rather than an error.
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
  // Pairs of (minor number, file name), so sorting orders by the number rather than as text.
  std::vector<std::pair<int, std::string>> versioned;
  for (const auto& n : names_in(dir)) {
    if (!n.starts_with("python3.")) continue;
    const std::string minor = n.substr(8);
    // Only pure digits after the dot count, so a name such as "python3.12-config" is skipped.
    if (minor.empty() || !std::all_of(minor.begin(), minor.end(), ::isdigit)) continue;
    versioned.emplace_back(std::stoi(minor), n);
  }
  // Sorting through reverse iterators gives descending order: python3.12 comes before python3.9.
  std::sort(versioned.rbegin(), versioned.rend());
  std::vector<std::string> out;
  for (const auto& [_, n] : versioned) out.push_back(paths::join(dir, n));
  out.push_back(paths::join(dir, "python3"));
  out.push_back(paths::join(dir, "python"));
  return out;
}

// The length of the white space that starts `s` as str.split() knows it
// (ASCII and Unicode spaces, UTF-8 encoded); 0 when `s` starts otherwise.
std::size_t space_at(std::string_view s) {
  // Callers pass a non-empty view. Bytes 0x09–0x0d and 0x1c–0x20 are one-byte spaces.
  const unsigned char c = s[0];
  if ((c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20)) return 1;
  // The other spaces lie between U+0085 and U+3000: two or three bytes.
  std::size_t len = c >= 0xc2 && c < 0xe0 ? 2 : c >= 0xe0 && c < 0xf0 ? 3 : 0;
  if (len == 0 || s.size() < len) return 0;
  // Keeps the payload bits of the lead byte. For U+00A0 (C2 A0): 0x02, then 0x02 << 6 | 0x20 =
  // 0xa0, which the switch accepts, so 2 is returned.
  char32_t cp = c & (len == 2 ? 0x1f : 0x0f);
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char d = s[i];
    // A byte that is not a continuation byte ends the check: the bytes are not a space.
    if ((d & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (d & 0x3f);
  }
  if (len == 3 && cp < 0x800) return 0;  // an overlong form is not a character
  // An encoded surrogate such as ED A0 80 decodes to a value outside every case here, so it counts
  // as part of a word.
  switch (cp) {
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return len;
    default:
      return cp >= 0x2000 && cp <= 0x200a ? len : 0;
  }
}

// Runs of spaces are skipped, so empty words never appear. "Python 3.12.1\n" gives "Python" and
// "3.12.1".
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    const std::size_t space = space_at(text.substr(i));
    if (space == 0) {
      ++i;
      continue;
    }
    if (i > start) words.push_back(text.substr(start, i - start));
    i += space;
    start = i;
  }
  // The last word has no space after it and is added here.
  if (i > start) words.push_back(text.substr(start, i - start));
  return words;
}

}  // namespace

// Splits at dots into at most `count` parts. For example, "3.12.1" with count 2 gives {"3", "12"}.
// "3" gives {"3"}, and an empty view gives {""}.
std::vector<std::string> version_parts(std::string_view version, std::size_t count) {
  std::vector<std::string> parts;
  while (parts.size() < count) {
    const std::size_t dot = version.find('.');
    parts.emplace_back(version.substr(0, dot));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return parts;
}

std::optional<std::vector<std::string>> reported_version(std::string_view output) {
  const auto words = words_of(output);
  // A reply with fewer than two words has no version to read.
  if (words.size() < 2) return std::nullopt;
  return version_parts(words[1]);
}

std::optional<std::vector<std::string>> ask_version(const std::string& python) {
  return reported_version(process::run_capture({python, "--version"}).out);
}

// Each path is kept once, even when it is reached through several PATH entries or links.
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
    // normpath makes "/x/shims/" match as well as "/x/shims".
    if (dir.empty() || paths::basename(paths::normpath(dir)) == "shims") continue;
    for (const auto& p : pythons_in(dir)) add(p);
    // Only the first `py` launcher found on PATH is asked.
    if (py_launcher.empty() && executable_file(paths::join(dir, "py"))) py_launcher = paths::join(dir, "py");
  }
  if (!where.pyenv_root.empty()) {
    const std::string versions = paths::join(where.pyenv_root, "versions");
    std::vector<std::string> names = names_in(versions);
    // Descending text order, so "3.9.1" comes before "3.12.0".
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
      // A launcher that cannot be started is handled like one that exits with an error: its list
      // is ignored.
      listed.status = -1;
    }
    if (listed.status == 0) {
      std::stringstream lines(listed.out);
      for (std::string line; std::getline(lines, line);) {
        size_t cut = line.find_last_of(" \t");
        std::string p = cut == std::string::npos ? line : line.substr(cut + 1);
        // Only absolute paths are taken; any other last word on a line is skipped.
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
    // A nonzero status means the probe refused the interpreter or an import failed. A version
    // already seen is skipped, so the earliest candidate wins.
    if (r.status != 0 || v.empty() || !versions.insert(v).second) continue;
    found.push_back({v, p});
  }
  // The probe prints "X.Y", so the last part is the minor number.
  auto minor = [](const Found& f) { return std::stoi(version_parts(f.version).back()); };
  // A stable sort keeps discovery order among entries with equal minor numbers.
  std::stable_sort(found.begin(), found.end(), [&](const Found& a, const Found& b) { return minor(a) > minor(b); });
  return found;
}

}  // namespace kelvor::interpreters
