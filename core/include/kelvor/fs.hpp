#pragma once
// File-system operations with the semantics of os / shutil that callers of
// the toolkit know; failures throw OsError naming the path.
#include <string>
#include <string_view>
#include <vector>

namespace kelvor::fs {

bool exists(const std::string& p);    // os.path.exists
bool is_file(const std::string& p);   // os.path.isfile
bool is_dir(const std::string& p);    // os.path.isdir

// os.makedirs(p, exist_ok=True): an existing directory is fine, anything
// else in the way is FileExistsError.
void make_dirs(const std::string& p);

// os.listdir order (the order the system returns).
std::vector<std::string> list_dir(const std::string& p);

// shutil.copy: content and permission bits; a directory as `dst` receives
// the file under its own name. Returns the path written.
std::string copy_file(const std::string& src, const std::string& dst);

// shutil.copytree with default options: `dst` must not exist; files are
// copied with their metadata (shutil.copy2), links are followed. Directories
// whose identity matches one of `skip_dirs` are left out (build outputs that
// lie inside the tree being copied).
void copy_tree(const std::string& src, const std::string& dst,
               const std::vector<std::string>& skip_dirs = {});

// shutil.rmtree: removes a directory and everything in it without following
// links; refuses a link to a directory.
void remove_tree(const std::string& p);

// Writes (creates or truncates) a whole file.
void write_file(const std::string& p, std::string_view data);

}  // namespace kelvor::fs
