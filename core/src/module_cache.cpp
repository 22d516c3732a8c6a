/*
 * Keeps built files in a cache whose entries are named by a SHA-256 key. `KeyBuilder` hashes
 * labelled, length-prefixed fields into a hex key. `ModuleCache` stores a file under `dir_`/<first
 * two key characters>/<key> as one record. The record holds a magic tag, the permission bits, the
 * file name and the contents, and ends with a SHA-256 of the key and all of that. `restore` checks
 * the record and writes the file into a destination folder, updating the entry's time. `trim`
 * deletes entries with the oldest times until the total size fits `max_bytes_`. Files are written
 * through a temporary file and a rename.
 */
#include "kelvor/module_cache.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "kelvor/fs.hpp"
#include "kelvor/os_error.hpp"
#include "kelvor/paths.hpp"

namespace kelvor::cache {
namespace {

// The length is given explicitly, so the view is exactly the six bytes, newline included.
constexpr std::string_view kMagic{"KBMC1\n", 6};
// The size of a SHA-256 digest in bytes.
constexpr size_t kDigest = 32;

EVP_MD_CTX* md(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// Little-endian: 0x0102 is written as 02 01 followed by six zero bytes.
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// On success it consumes eight bytes; on failure `in` is left as it was.
bool get_u64(std::string_view& in, std::uint64_t& v) {
  if (in.size() < 8) return false;
  v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(8);
  return true;
}

// `a` is hashed directly followed by `b`, with no separator; the callers pass the key first.
std::string sha256(std::string_view a, std::string_view b) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (!c || EVP_DigestInit_ex(c, EVP_sha256(), nullptr) != 1 || EVP_DigestUpdate(c, a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(c, b.data(), b.size()) != 1 || EVP_DigestFinal_ex(c, out, &len) != 1) {
    // EVP_MD_CTX_free accepts a null context, so this also covers a failed EVP_MD_CTX_new.
    EVP_MD_CTX_free(c);
    throw std::runtime_error("sha256 failed");
  }
  EVP_MD_CTX_free(c);
  return std::string(reinterpret_cast<char*>(out), len);
}

bool read_whole(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried; the file is read until end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return true;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write is treated as a failure, so the loop cannot spin forever.
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Writes `data` to a fresh temporary file in `dir` and renames it to `dst`:
// readers see the old file or the whole new one, never a part.
bool write_renamed(const std::string& dir, const std::string& dst, std::string_view data, mode_t mode) {
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 50; ++attempt) {
    // The pid and a random number keep names apart; the ".tmp-" prefix is what trim skips.
    tmp = paths::join(dir, ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name collision leads to another try, up to 50 times; any other open error ends the
    // attempt.
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  // The file is created 0600 and gets `mode` only after it is fully written.
  bool ok = write_all(fd, data) && ::fchmod(fd, mode) == 0;
  // A failed close also counts as failure, since buffered write errors can show up there.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(tmp.c_str(), dst.c_str()) == 0;
  // On any failure the temporary file is removed and `dst` is left as it was.
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace

// `ctx_` holds the digest context as an untyped pointer, which md() casts back.
KeyBuilder::KeyBuilder() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(md(ctx_), EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256 failed");
}

KeyBuilder::~KeyBuilder() { EVP_MD_CTX_free(md(ctx_)); }

// Each label and value is preceded by its length, so ("ab", "c") and ("a", "bc") hash differently.
KeyBuilder& KeyBuilder::add(std::string_view label, std::string_view value) {
  std::string frame;
  put_u64(frame, label.size());
  frame.append(label);
  put_u64(frame, value.size());
  EVP_DigestUpdate(md(ctx_), frame.data(), frame.size());
  EVP_DigestUpdate(md(ctx_), value.data(), value.size());
  return *this;
}

// An unreadable file throws OsError with the path, instead of silently adding nothing.
KeyBuilder& KeyBuilder::add_file(std::string_view label, const std::string& path) {
  std::string data;
  if (!read_whole(path, data)) throw_errno(path);
  return add(label, data);
}

// Finalizes the digest: 32 bytes become 64 lowercase hex characters.
std::string KeyBuilder::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md(ctx_), out, &len);
  static const char* digits = "0123456789abcdef";
  std::string h;
  for (unsigned i = 0; i < len; ++i) {
    h.push_back(digits[out[i] >> 4]);
    h.push_back(digits[out[i] & 15]);
  }
  return h;
}

ModuleCache::ModuleCache(std::string root, std::uint64_t max_bytes)
    : dir_(paths::join(root, "modules-v1")), max_bytes_(max_bytes) {}

// For example, key "ab12…" is stored at `dir_`/ab/ab12….
std::string ModuleCache::entry_path(const std::string& key) const {
  return paths::join(dir_, key.substr(0, 2), key);
}

// Returns the name of the file written into `dest_dir`, or an empty string when the entry is
// missing or damaged. Damaged entries are deleted.
std::string ModuleCache::restore(const std::string& key, const std::string& dest_dir) {
  const std::string path = entry_path(key);
  std::string data;
  if (!read_whole(path, data)) return {};
  // magic | mode | name length | name | payload length | payload | sha256(key, everything before)
  std::string_view in(data);
  std::uint64_t mode = 0, name_len = 0, size = 0;
  auto damaged = [&]() -> std::string {
    ::unlink(path.c_str());
    return {};
  };
  if (in.size() < kMagic.size() + kDigest || in.substr(0, kMagic.size()) != kMagic) return damaged();
  const std::string_view body = in.substr(0, in.size() - kDigest);
  // The digest includes the key, so a record filed under another key fails this check too.
  if (sha256(key, body) != in.substr(in.size() - kDigest)) return damaged();
  in = body.substr(kMagic.size());
  // `name_len` is checked against the bytes left before the name is cut out.
  if (!get_u64(in, mode) || !get_u64(in, name_len) || in.size() < name_len) return damaged();
  const std::string name(in.substr(0, name_len));
  in.remove_prefix(name_len);
  // The payload must fill the rest exactly. The name must be a single path component, so the write
  // stays inside `dest_dir`.
  if (!get_u64(in, size) || in.size() != size || name.empty() || name.find('/') != std::string::npos ||
      name == "." || name == "..")
    return damaged();
  fs::make_dirs(dest_dir);
  // Only the permission bits are applied; an error here throws instead of returning empty.
  if (!write_renamed(dest_dir, paths::join(dest_dir, name), in, mode_t(mode & 07777))) throw_errno(dest_dir);
  ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);  // used now: the last to be evicted
  return name;
}

bool ModuleCache::store(const std::string& key, const std::string& path) {
  std::string payload;
  struct stat st;
  // The source's permission bits and contents are read here.
  if (::stat(path.c_str(), &st) != 0 || !read_whole(path, payload)) return false;
  const std::string name = paths::basename(path);
  std::string entry(kMagic);
  put_u64(entry, st.st_mode & 07777);
  put_u64(entry, name.size());
  entry += name;
  put_u64(entry, payload.size());
  entry += payload;
  // The digest covers the key and every byte before it, as restore checks.
  entry += sha256(key, entry);
  const std::string dir = paths::dirname(entry_path(key));
  try {
    fs::make_dirs(dir);
  } catch (const OsError&) {
    // A folder that cannot be created gives false rather than an exception.
    return false;
  }
  return write_renamed(dir, entry_path(key), entry, 0644);
}

void ModuleCache::trim() {
  if (!fs::is_dir(dir_)) return;
  // One trimmer at a time; a build that finds the lock taken leaves it to the other.
  const std::string lock_path = paths::join(dir_, "trim.lock");
  // The lock file sits directly in `dir_`, outside the two-character folders that are scanned, so
  // it is never counted or deleted.
  int lock = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return;
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock);
    return;
  }
  struct Entry {
    std::string path;
    std::uint64_t size;
    struct timespec used;
  };
  std::vector<Entry> entries;
  std::uint64_t total = 0;
  try {
    for (const auto& sub : fs::list_dir(dir_)) {
      const std::string d = paths::join(dir_, sub);
      if (!fs::is_dir(d)) continue;
      for (const auto& f : fs::list_dir(d)) {
        struct stat st;
        const std::string p = paths::join(d, f);
        // Temporary files still being written and anything that is not a regular file are left out
        // of the total.
        if (f.starts_with(".tmp-") || ::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // The modification time stands for the last use, since restore touches it.
        entries.push_back({p, std::uint64_t(st.st_size), st.st_mtim});
        total += std::uint64_t(st.st_size);
      }
    }
  } catch (const OsError&) {
    // A folder removed by another build meanwhile: trim what was seen.
  }
  // For example, with a 100-byte limit and entries of 60 (oldest), 50 and 30 bytes (140 in total),
  // only the 60-byte entry is deleted, leaving 80.
  if (total > max_bytes_) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec : a.used.tv_nsec < b.used.tv_nsec;
    });
    for (const auto& e : entries) {
      if (total <= max_bytes_) break;
      // A file already gone (ENOENT) counts as removed.
      if (::unlink(e.path.c_str()) == 0 || errno == ENOENT) total -= e.size;
    }
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
}

}  // namespace kelvor::cache
