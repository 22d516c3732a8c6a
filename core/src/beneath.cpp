/*
 * Opens files and folders below a root directory descriptor one name at a time with O_NOFOLLOW, so
 * no symbolic link is followed on the way down. components splits a relative path into names,
 * open_dir walks or creates folders with them, open_in opens a final entry in the folder reached,
 * and list names a folder's entries; Fd closes the descriptor it holds. A link or non-folder in
 * the way throws LinkInTheWay with the path up to that name, built by join.
 */
#include "kelvor/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kelvor/os_error.hpp"

namespace kelvor::beneath {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::vector<std::string> components(std::string_view rel) {
  std::vector<std::string> out;
  size_t i = 0;
  // Using <= also visits the piece after the last slash; empty and "." pieces are dropped but ".."
  // is kept, so "a//./b/" gives {a, b}.
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view c = rel.substr(i, j - i);
    if (!c.empty() && c != ".") out.emplace_back(c);
    i = j + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out += parts[i];
  }
  return out;
}

Fd open_dir(int root, const std::vector<std::string>& parts, bool create) {
  // A duplicate, so replacing cur with the next folder only closes descriptors this function
  // opened, never root.
  Fd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!cur) throw_errno(".");
  for (size_t i = 0; i < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    for (int attempt = 0;; ++attempt) {
      int fd = ::openat(cur.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        cur = Fd(fd);
        break;
      }
      int err = errno;
      if (err == ELOOP || err == ENOTDIR) throw LinkInTheWay(join(parts, i + 1));
      if (err != ENOENT) throw OsError(err, join(parts, i + 1));
      if (!create) return Fd();
      // Made by a concurrent request meanwhile is fine; open it then.
      if (::mkdirat(cur.get(), name, 0777) != 0 && errno != EEXIST) throw_errno(join(parts, i + 1));
      // After a mkdir the open is retried; if the folder keeps vanishing, the fourth failed open
      // ends with ENOENT.
      if (attempt > 2) throw OsError(ENOENT, join(parts, i + 1));
    }
  }
  return cur;
}

Fd open_in(int dir, const std::string& name, int flags, const std::string& shown, int mode) {
  int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == ELOOP) throw LinkInTheWay(shown);
    throw_errno(shown);
  }
  return Fd(fd);
}

std::vector<std::string> list(int dir) {
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_errno(".");
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    throw_errno(".");
  }
  std::vector<std::string> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

}  // namespace kelvor::beneath
