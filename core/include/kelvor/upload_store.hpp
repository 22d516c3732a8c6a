#pragma once
// The server's side of an upload on disk, below one work root:
//   <root>/<pack_name>/<dir_path>/<file_id>.part          while chunks arrive
//   <root>/<pack_name>/<dir_path>/<file_id>.part.chunks   which byte ranges arrived, and the file's size
//   <root>/<pack_name>/<dir_path>/<file_name>             after the merge
//   <root>/.kelvor_state/<pack_name>/files | built        the files merged for the pack's next build
// Every name comes from the network, so each is checked before anything is
// created, and every path is opened from the work root without following
// links: nothing may lead outside the work root.
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor/beneath.hpp"
#include "kelvor/protocol.hpp"

namespace kelvor::upload {

// A request the server refuses as malformed (answered 400).
struct Refused : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
// A payload name that would leave the work root or is not a name at all.
struct BadName : Refused {
  using Refused::Refused;
};
// A merge whose part file does not hold the whole file yet (answered 500:
// the part is kept, the missing chunks may still come).
struct Incomplete : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The folder below the work root where the server keeps its own records.
inline constexpr std::string_view kStateFolder = ".kelvor_state";
// Longest dir_path taken, in bytes and in components.
inline constexpr size_t kMaxDirPath = 4096;
inline constexpr size_t kMaxDepth = 256;

// Refuses what could lead outside the work root: an absolute path, a ".."
// component, a NUL byte. `what` names the member in the message.
void check_relative(std::string_view path, std::string_view what);
// One plain path component: no separator, no NUL, not "", "." or "..".
void check_file_name(std::string_view name, std::string_view what);
// 32 hexadecimal digits.
void check_file_id(std::string_view id);

// Whether a path below an upload folder (its components, the first being the
// uploaded package's folder) lies in what a build of that folder writes:
// "<p>/tmp", "<p>/ext/<p>", "<p>/dist/<p>", "<p>/lib/<p>". The builders' child
// processes run in "<p>/tmp", so nothing may be uploaded there.
bool in_build_output(const std::vector<std::string>& parts);

class Store {
 public:
  // `root` must exist; it is opened once, here.
  Store(std::string root, uint64_t max_file_size = protocol::kMaxFileSize);

  const std::string& root() const { return root_; }

  // Writes `data` at `offset` of the part file for `file_id`, creating
  // folders and the file as needed, and records the range. Refuses (Refused)
  // a `total` above the maximum file size or below `offset` + the data's
  // length, or one that differs from the file's earlier chunks.
  void write_chunk(std::string_view pack_name, std::string_view dir_path, std::string_view file_id, int64_t offset,
                   int64_t total, std::string_view data);

  // Moves the part file to `file_name` in the same folder with shutil.move's
  // rules (an existing file is replaced, an existing folder receives the part
  // under its own name) once every byte of the file has arrived; Incomplete
  // otherwise. Records the file for the pack's next build.
  void merge(std::string_view pack_name, std::string_view dir_path, std::string_view file_id,
             std::string_view file_name);

  // Before a build of <pack_name>/<dir_path> for the package `name`: checks the
  // names and removes every file of that folder that the latest upload did not
  // merge (the build's output folders are the builders' own). Returns the
  // folder's path.
  std::string prepare_build(std::string_view pack_name, std::string_view dir_path, std::string_view name);

  // Removes part files (and their range records) untouched for longer than
  // `max_age`: what interrupted uploads left. Returns how many files went.
  size_t sweep_stale_parts(std::chrono::seconds max_age);

 private:
  std::string root_;
  beneath::Fd root_fd_;
  uint64_t max_file_size_;
};

}  // namespace kelvor::upload
