#pragma once
// The source tree scan: every directory below a root with the plain files
// directly in it, keyed by its path relative to the root's parent.
#include <string>
#include <unordered_set>
#include <vector>

namespace kelvor {

struct ScannedDir {
  std::string key;                  // e.g. "demo/sub"; the root's key is its base name
  std::vector<std::string> files;   // listing order, regular files and links to them
};

struct ScanOptions {
  std::unordered_set<std::string> skip_dirs;   // directory names left out at any depth
  std::unordered_set<std::string> skip_files;  // file names left out at any depth
  std::vector<std::string> skip_paths;         // directories left out by identity (build outputs)
};

// The scan of a package's sources, for compiling and for uploading alike:
// bytecode caches and the package's own setup.py are not sources.
ScanOptions package_scan_options();

// Depth first with an explicit stack; among the subdirectories of one
// directory the one listed last is visited first. Links to directories are
// followed, but never into a directory that is already an ancestor of the
// link, so a cycle of links ends the walk. `root` is made absolute first.
std::vector<ScannedDir> scan_tree(const std::string& root, const ScanOptions& opts);

}  // namespace kelvor
