#pragma once
// The server's side of an upload on disk, below one work root:
//   <root>/<pack_name>/<dir_path>/<file_id>.part   while chunks arrive
//   <root>/<pack_name>/<dir_path>/<file_name>      after the merge
// Every name comes from the network, so each is checked before anything is
// created: nothing may lead outside the work root.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvor::upload {

// A payload name that would leave the work root or is not a name at all.
struct BadName : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Refuses what could lead outside the work root: an absolute path, a ".."
// component, a NUL byte. `what` names the member in the message.
void check_relative(std::string_view path, std::string_view what);
// A bare file name: no separator, no NUL, not "", "." or "..".
void check_file_name(std::string_view name, std::string_view what);
// 32 hexadecimal digits.
void check_file_id(std::string_view id);

// <root>/<pack_name>/<dir_path>, after checking both names.
std::string folder(const std::string& root, std::string_view pack_name, std::string_view dir_path);

// Writes `data` at `offset` of the folder's part file for `file_id`, creating
// the folder and the file as needed; a gap before `offset` reads as zeros.
void write_chunk(const std::string& folder, std::string_view file_id, int64_t offset, std::string_view data);

// Moves the part file to `file_name` in the same folder with shutil.move's
// rules: an existing file is replaced, an existing directory receives the
// part file under its own name. A missing part file changes nothing.
void merge(const std::string& folder, std::string_view file_id, std::string_view file_name);

}  // namespace kelvor::upload
