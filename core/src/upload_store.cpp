#include "kelvor/upload_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kelvor/fs.hpp"
#include "kelvor/os_error.hpp"
#include "kelvor/paths.hpp"

namespace kelvor::upload {
namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string part_name(std::string_view file_id) {
  std::string n(file_id);
  n += ".part";
  return n;
}

}  // namespace

void check_relative(std::string_view path, std::string_view what) {
  if (has_nul(path)) throw BadName(std::string(what) + " contains a NUL byte");
  if (!path.empty() && path.front() == '/') throw BadName(std::string(what) + " is an absolute path");
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") throw BadName(std::string(what) + " has a '..' component");
    i = j + 1;
  }
}

void check_file_name(std::string_view name, std::string_view what) {
  if (has_nul(name)) throw BadName(std::string(what) + " contains a NUL byte");
  if (name.find('/') != std::string_view::npos) throw BadName(std::string(what) + " contains a path separator");
  if (name.empty() || name == "." || name == "..") throw BadName(std::string(what) + " is not a file name");
}

void check_file_id(std::string_view id) {
  bool ok = id.size() == 32;
  for (char c : id) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  if (!ok) throw BadName("file_id is not 32 hexadecimal digits");
}

std::string folder(const std::string& root, std::string_view pack_name, std::string_view dir_path) {
  check_relative(pack_name, "pack_name");
  check_relative(dir_path, "dir_path");
  return paths::join(root, pack_name, dir_path);
}

void write_chunk(const std::string& dir, std::string_view file_id, int64_t offset, std::string_view data) {
  check_file_id(file_id);
  std::string path = paths::join(dir, part_name(file_id));
  if (offset < 0) throw OsError(EINVAL, path);  // what seeking to a negative position gives
  fs::make_dirs(dir);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno(path);
  // Positioned writes: overlapping requests for one file each touch only their own range.
  off_t pos = offset;
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw OsError(err, path);
    }
    data.remove_prefix(size_t(n));
    pos += n;
  }
  if (::close(fd) != 0) throw_errno(path);
}

void merge(const std::string& dir, std::string_view file_id, std::string_view file_name) {
  check_file_id(file_id);
  check_file_name(file_name, "file_name");
  std::string src = paths::join(dir, part_name(file_id));
  std::string dst = paths::join(dir, file_name);
  if (fs::is_dir(dst)) {
    dst = paths::join(dst, part_name(file_id));
    struct stat st;
    if (::lstat(dst.c_str(), &st) == 0) throw OsError(EEXIST, dst);
  }
  if (::rename(src.c_str(), dst.c_str()) == 0) return;
  if (errno != EXDEV) throw_errno(src, dst);
  // Another file system (a linked folder): copy, then drop the part file.
  fs::copy_file(src, dst);
  if (::unlink(src.c_str()) != 0) throw_errno(src);
}

}  // namespace kelvor::upload
