#pragma once
// File-system operations with the semantics of os / shutil that callers of
// the toolkit know; failures throw OsError naming the path.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelvor::fs {

// A FIFO, socket or device met by a copy. Copies never open one: opening a
// FIFO for reading waits for a writer, and a device may never reach its end.
class SpecialFileError : public std::runtime_error {
 public:
  SpecialFileError(std::string path, std::string kind);  // kind: "a named pipe", ...
  const std::string& path() const noexcept { return path_; }
  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string path_, kind_;
};

// The entries copy_tree left out, each with its source, destination and
// reason; everything else of the tree was copied before this was thrown.
class CopyTreeError : public std::runtime_error {
 public:
  struct Entry {
    std::string src, dst, why;
  };
  explicit CopyTreeError(std::vector<Entry> entries);
  const std::vector<Entry>& entries() const noexcept { return entries_; }

 private:
  std::vector<Entry> entries_;
};

bool exists(const std::string& p);    // os.path.exists
bool is_file(const std::string& p);   // os.path.isfile
bool is_dir(const std::string& p);    // os.path.isdir

// os.makedirs(p, exist_ok=True): an existing directory is fine, anything
// else in the way is FileExistsError.
void make_dirs(const std::string& p);

// os.listdir order (the order the system returns).
std::vector<std::string> list_dir(const std::string& p);

// shutil.copy: content and permission bits; a directory as `dst` receives
// the file under its own name. Returns the path written. A special file as
// source or destination is SpecialFileError.
std::string copy_file(const std::string& src, const std::string& dst);

// shutil.copytree with default options: `dst` must not exist; files are
// copied with their metadata (shutil.copy2), links are followed. Directories
// whose identity matches one of `skip_dirs` are left out (build outputs that
// lie inside the tree being copied). Special files are skipped; when there
// were any, CopyTreeError names them after the rest of the tree is copied.
void copy_tree(const std::string& src, const std::string& dst,
               const std::vector<std::string>& skip_dirs = {});

// shutil.rmtree: removes a directory and everything in it without following
// links; refuses a link to a directory.
void remove_tree(const std::string& p);

// Writes (creates or truncates) a whole file.
void write_file(const std::string& p, std::string_view data);

}  // namespace kelvor::fs
