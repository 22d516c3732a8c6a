/*
 * Walks a directory tree depth-first with an explicit stack and returns one ScannedDir per visited
 * directory, holding its key and the regular files found in it. A directory's key is its path from
 * the root's basename. Directories are told apart by device and inode rather than by path. Each
 * pending directory carries a shared chain of its ancestors, so a link pointing back up the tree
 * is dropped instead of looping. Skips come by name (skip_dirs, skip_files) or by identity
 * (skip_paths, resolved once with stat before the walk).
 */
#include "kelvor/walk.hpp"

#include <sys/stat.h>

#include <memory>

#include "kelvor/fs.hpp"
#include "kelvor/paths.hpp"

namespace kelvor {
namespace {

// Identity independent of the path, so two paths that reach the same directory through links
// compare equal.
struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

// The chain of directories from the root down to one pending directory.
struct Ancestry {
  DirId id;
  std::shared_ptr<const Ancestry> parent;
  // Follows parent pointers up to the root, so the cost grows with depth, not with the number of
  // directories scanned.
  bool contains(const DirId& d) const {
    for (const Ancestry* a = this; a; a = a->parent.get())
      if (a->id == d) return true;
    return false;
  }
};

struct Pending {
  std::string path;
  std::string key;
  // Shared, so siblings reuse one parent chain. It is null only for the root when its stat failed.
  std::shared_ptr<const Ancestry> chain;
};

}  // namespace

ScanOptions package_scan_options() {
  ScanOptions opts;
  opts.skip_dirs.insert("__pycache__");
  opts.skip_files.insert("setup.py");
  return opts;
}

std::vector<ScannedDir> scan_tree(const std::string& root_in, const ScanOptions& opts) {
  const std::string root = paths::abspath(root_in);
  std::vector<DirId> skip_ids;
  for (const auto& p : opts.skip_paths) {
    struct stat st;
    // Entries that do not exist or are not directories are dropped here and never match.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) skip_ids.push_back({st.st_dev, st.st_ino});
  }
  auto skipped_by_identity = [&](const DirId& id) {
    for (const auto& s : skip_ids)
      if (s == id) return true;
    return false;
  };

  std::vector<ScannedDir> result;
  std::vector<Pending> stack;
  {
    struct stat st {};
    std::shared_ptr<const Ancestry> chain;
    // If the root cannot be stat'ed, it has no chain entry, and its children start chains whose
    // parent is null.
    if (::stat(root.c_str(), &st) == 0) chain = std::make_shared<Ancestry>(Ancestry{{st.st_dev, st.st_ino}, nullptr});
    // With root /a/pkg the key is "pkg"; a subdirectory sub gets "pkg/sub" through the join below.
    stack.push_back({root, paths::basename(root), chain});
  }
  while (!stack.empty()) {
    // LIFO order: the subdirectory listed last is scanned first.
    Pending cur = std::move(stack.back());
    stack.pop_back();
    ScannedDir entry{cur.key, {}};
    for (auto& name : fs::list_dir(cur.path)) {
      std::string full = paths::join(cur.path, name);
      struct stat st;
      bool ok = ::stat(full.c_str(), &st) == 0;  // follows links, like os.path.isfile/isdir
      bool is_file = ok && S_ISREG(st.st_mode);
      // Broken links (stat fails) and entries that are neither regular files nor directories fall
      // through both branches and are ignored.
      bool is_dir = !is_file && ok && S_ISDIR(st.st_mode);
      if (is_file) {
        if (!opts.skip_files.count(name)) entry.files.push_back(std::move(name));
      } else if (is_dir) {
        if (opts.skip_dirs.count(name)) continue;
        DirId id{st.st_dev, st.st_ino};
        if (skipped_by_identity(id)) continue;
        // Only ancestors are checked, not every visited directory, so a directory reached by two
        // non-nested links is scanned under both keys.
        if (cur.chain && cur.chain->contains(id)) continue;  // a link back up: a cycle
        auto chain = std::make_shared<Ancestry>(Ancestry{id, cur.chain});
        stack.push_back({std::move(full), paths::join(cur.key, name), std::move(chain)});
      }
    }
    // Pushed before its queued children are popped, so a directory always precedes its descendants
    // in the result.
    result.push_back(std::move(entry));
  }
  return result;
}

}  // namespace kelvor
