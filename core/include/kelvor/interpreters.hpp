#pragma once
// Finding the CPython interpreters of a machine that can build (version 3.9
// or newer, with Cython, setuptools and build importable), and reading the
// version an interpreter reports.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvor::interpreters {

struct Found {
  std::string version;  // "3.13"
  std::string path;
};

struct Places {
  std::string path_env;     // PATH
  std::string pyenv_root;   // $PYENV_ROOT, else ~/.pyenv (empty: none)
};

// Candidates in the order looked at: every PATH folder's python3.N, python3
// and python (version managers' shim folders left out: their interpreters are
// found where they live), then pyenv's versions, then what a `py` launcher on
// PATH lists. Names in one folder that lead to one file count once.
std::vector<std::string> candidates(const Places& where);

// Each candidate is asked for its version and whether it can build; the first
// able one of each minor version is kept, newest version first.
std::vector<Found> find_all(const Places& where);

// The first `count` dot-separated parts of a version: "3.13.1" -> {"3", "13"}.
std::vector<std::string> version_parts(std::string_view version, std::size_t count = 2);

// What `python --version` printed ("Python 3.13.1") read as the first two
// parts of its second word ({"3", "13"}); words are split at white space as
// Python's str.split() does. nullopt when there are fewer than two words.
std::optional<std::vector<std::string>> reported_version(std::string_view output);

// Runs `python --version` and reads its output as above.
std::optional<std::vector<std::string>> ask_version(const std::string& python);

}  // namespace kelvor::interpreters
