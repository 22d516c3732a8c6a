/*
 * Replaces an existing file's contents in one step: the data goes to a fresh file beside the
 * target, takes the target's permission bits, is flushed with fsync and is then renamed over it,
 * so readers see either the old or the new contents. Each failure after the temporary file exists
 * unlinks it and throws OsError with the saved errno.
 */
#include "kelvor/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>

#include "kelvor/os_error.hpp"

namespace kelvor::fs {

void replace_file_atomic(const std::string& path, std::string_view content) {
  char resolved[PATH_MAX];
  // Links are resolved first so the rename replaces the file they point to rather than the link
  // itself; a missing target throws here.
  if (!::realpath(path.c_str(), resolved)) throw_errno(path);
  const std::string target(resolved);
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) throw_errno(target);

  std::string tmp;
  int fd = -1;
  std::random_device rd;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = target + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(rd());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // O_EXCL turns a name collision into EEXIST, which draws a new random suffix; any other error,
    // or the hundred-and-second collision, throws.
    if (fd < 0 && (errno != EEXIST || attempt > 100)) throw_errno(tmp);
  }
  auto fail = [&](const std::string& p) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw OsError(err, p);
  };
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(tmp);
    }
    content.remove_prefix(size_t(n));
  }
  if (::fchmod(fd, st.st_mode & 07777) != 0 || ::fsync(fd) != 0) fail(tmp);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw OsError(err, tmp);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw OsError(err, tmp, target);
  }
}

}  // namespace kelvor::fs
