#pragma once
// Finding the CPython interpreters of a machine that can build: version 3.9
// or newer, with Cython, setuptools and build importable.
#include <string>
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

}  // namespace kelvor::interpreters
