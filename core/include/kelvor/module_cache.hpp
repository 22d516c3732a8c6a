#pragma once
// A content-addressed store of compiled modules, shared by every build of a
// user (and safe for builds running at the same time): entries are written
// whole through a rename, checked on every read, and the least recently used
// ones go when the store outgrows its bound.
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvor::cache {

// SHA-256 over labelled parts. Every part is framed by its label and length,
// so different sequences of parts never hash alike.
class KeyBuilder {
 public:
  KeyBuilder();
  ~KeyBuilder();
  KeyBuilder(const KeyBuilder&) = delete;
  KeyBuilder& operator=(const KeyBuilder&) = delete;
  KeyBuilder& add(std::string_view label, std::string_view value);
  KeyBuilder& add_file(std::string_view label, const std::string& path);  // the file's bytes; OsError when unreadable
  std::string hex();  // the digest; the builder is spent afterwards

 private:
  void* ctx_;
};

class ModuleCache {
 public:
  ModuleCache(std::string root, std::uint64_t max_bytes);

  // Copies the module stored under `key` into `dest_dir`, under the file name
  // it was stored with, and returns that name; "" on a miss. An entry that is
  // truncated, altered or stored under another key is a miss and is removed.
  std::string restore(const std::string& key, const std::string& dest_dir);

  // Stores the module file `path` under `key`. A store that fails (disk full,
  // no permission) leaves no entry and returns false: the build goes on.
  bool store(const std::string& key, const std::string& path);

  // Removes least recently used entries until the store holds at most its bound.
  void trim();

  const std::string& dir() const { return dir_; }

 private:
  std::string entry_path(const std::string& key) const;
  std::string dir_;
  std::uint64_t max_bytes_;
};

}  // namespace kelvor::cache
