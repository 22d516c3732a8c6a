#pragma once
// Distribution archives written natively: wheels (zip, with their RECORD) and
// source distributions (gzip-compressed POSIX tar). Entries are written in the
// order given, with one fixed timestamp, so the same inputs give the same bytes.
#include <cstdint>
#include <string>
#include <vector>

namespace kelvor::archive {

struct Member {
  std::string name;         // path inside the archive, '/'-separated
  std::string source_path;  // file to read; empty: `data` is the content
  std::string data;
  bool executable = false;  // stored with mode 0755 instead of 0644
};

// The timestamp for archive members: SOURCE_DATE_EPOCH when it is set and
// valid, else the current time.
int64_t member_time();

// Writes the wheel `path` (through a temporary file, renamed at the end):
// the members in order, then "<record_name>" listing each with its sha256
// and size, as the wheel format wants. Throws OsError for file errors and
// std::length_error for what a zip without its 64-bit extension cannot hold.
void write_wheel(const std::string& path, const std::vector<Member>& members, const std::string& record_name,
                 int64_t mtime);

// "sha256=<urlsafe base64 without padding>" of `data`, the RECORD hash form.
std::string record_hash(const std::string& data);

// Writes the gzip-compressed tar `path` (through a temporary file); folders
// are implied by the member names.
void write_tar_gz(const std::string& path, const std::vector<Member>& members, int64_t mtime);

}  // namespace kelvor::archive
