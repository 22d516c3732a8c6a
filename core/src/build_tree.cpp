/*
 * Lays out a build's output tree and plans its work: output_dirs names the per-target scratch
 * directory and the per-name output directories, plan_steps turns scanned directories into one
 * step per file and marks which files are compiled, and replace_tree copies a source tree over a
 * destination after removing it. replace_saved_sources uses output_dirs as the skip list for that
 * copy.
 */
#include "kelvor/build_tree.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "kelvor/fs.hpp"
#include "kelvor/os_error.hpp"
#include "kelvor/paths.hpp"

namespace kelvor::build {

std::vector<std::string> output_dirs(const std::string& target, const std::string& name) {
  return {paths::join(target, "tmp"), paths::join(target, "ext", name), paths::join(target, "dist", name),
          paths::join(target, "lib", name)};
}

// The size check rejects a bare ".py"; package init and main files are never compiled.
bool is_compiled_module(std::string_view file) {
  return file.size() > 3 && file.ends_with(".py") && file != "__init__.py" && file != "__main__.py";
}

// Key "pkg/sub/" becomes "pkg.sub" (trailing dot dropped), then a dot and the file's stem follow;
// an empty key yields the stem alone.
std::string qualified_module_name(std::string_view key, std::string_view file) {
  std::string stem = paths::strip_ext(paths::basename(file));
  std::string out;
  for (char c : key) out += c == '/' ? '.' : c;
  while (!out.empty() && out.back() == '.') out.pop_back();  // a trailing separator
  return out.empty() ? stem : out + "." + stem;
}

std::vector<Step> plan_steps(const std::string& root, const std::vector<ScannedDir>& dirs) {
  // Scan keys start with the root's base name, so files live below its parent.
  const std::string parent = paths::dirname(root);
  std::vector<Step> steps;
  for (const auto& d : dirs)
    for (const auto& f : d.files)
      steps.push_back({is_compiled_module(f), paths::join(parent, d.key, f), d.key, f});
  return steps;
}

void replace_tree(const std::string& src, const std::string& dst, const std::vector<std::string>& skip_dirs) {
  // A missing source throws ENOENT and a non-directory throws ENOTDIR, both before dst is touched.
  if (!fs::is_dir(src)) throw OsError(fs::exists(src) ? ENOTDIR : ENOENT, src);
  remove_tree_if_exists(dst);
  fs::copy_tree(src, dst, skip_dirs);
}

void replace_saved_sources(const std::string& sources, const std::string& target, const std::string& name,
                           const std::string& folder) {
  replace_tree(sources, paths::join(target, "lib", name, folder), output_dirs(target, name));
}

// lstat rather than stat, so a dangling symlink at p still counts as present and gets removed.
void remove_tree_if_exists(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0) fs::remove_tree(p);
}

}  // namespace kelvor::build
