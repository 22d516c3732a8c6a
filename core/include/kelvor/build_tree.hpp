#pragma once
// The file-system side of the extension and wheel builds: which files of a
// scanned package are compiled and which are copied, the build's own output
// folders, and the final replacement of a result tree.
#include <string>
#include <string_view>
#include <vector>

#include "kelvor/walk.hpp"

namespace kelvor::build {

// "<target>/tmp", "<target>/ext/<name>", "<target>/dist/<name>",
// "<target>/lib/<name>": what one build writes below its output directory.
// A scan or copy of the sources leaves them out (by identity) so that an
// output directory inside the package does not feed a build its own results.
std::vector<std::string> output_dirs(const std::string& target, const std::string& name);

// A module source that becomes an extension module: "*.py" (case-sensitive)
// except the package markers "__init__.py" and "__main__.py" (`python -m`
// cannot run an extension module as __main__).
bool is_compiled_module(std::string_view file);

// The dotted module name of `file` in the package folder `key` (a scan key,
// "pkg/sub" -> "pkg.sub.<stem>"); the bare stem for an empty key.
std::string qualified_module_name(std::string_view key, std::string_view file);

struct Step {
  bool compile;       // true: compile `source`; false: copy it
  std::string source; // absolute path of the file in the package
  std::string key;    // its directory's scan key ("pkg/sub")
  std::string file;   // its name
};

// The steps of an extension build of the package at `root` (absolute), in
// scan order: every scanned file is compiled or copied.
std::vector<Step> plan_steps(const std::string& root, const std::vector<ScannedDir>& dirs);

// Replaces `dst` by a copy of the tree `src`, leaving out the folders of
// `skip_dirs` (see fs::copy_tree). `src` is checked first, so an earlier
// result at `dst` is only removed when there is something to take its place;
// the removal never follows a link.
void replace_tree(const std::string& src, const std::string& dst, const std::vector<std::string>& skip_dirs = {});

// Replaces the saved copy "<target>/lib/<name>/<folder>" of a package's
// sources. The build's output folders are left out of the copy, so that with
// the target inside the sources (the build server builds in place) the copy
// never holds earlier results or itself.
void replace_saved_sources(const std::string& sources, const std::string& target, const std::string& name,
                           const std::string& folder);

// Removes `p` with everything in it when it exists.
void remove_tree_if_exists(const std::string& p);

}  // namespace kelvor::build
