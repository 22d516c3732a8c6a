/*
 * Filesystem helpers built on POSIX calls: existence tests, directory creation and listing,
 * single-file and whole-tree copies, tree removal and file writing, each reporting failure by
 * throwing through throw_errno or the error types defined here. File copies go through
 * open_regular and copy_content, which refuse special files on the opened descriptor and move the
 * bytes with sendfile. copy_tree walks the source with copy_tree_rec, comparing directory
 * identities (device and inode) to avoid cycles and self-copies, and collects special files into
 * one CopyTreeError thrown after the walk. remove_tree works through directory descriptors with
 * openat and unlinkat, so symbolic links are removed rather than followed.
 */
#include "kelvor/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "kelvor/os_error.hpp"
#include "kelvor/paths.hpp"

namespace kelvor::fs {
namespace {

// Owns one file descriptor and closes it on destruction unless release() has handed it over; a
// negative value means nothing is owned.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The moved-from object is left at -1, so exactly one of the two closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// stat follows symbolic links, so a dangling link counts as missing here.
bool stat_ok(const std::string& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }

// What a special file is, in the words of the messages; nullptr for regular
// files and directories.
const char* special_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return nullptr;
}

// Opens without waiting, so that a file swapped for a FIFO after it was
// looked at is refused instead of blocking the copy; then back to blocking.
Fd open_regular(const std::string& p, int flags, mode_t mode = 0) {
  // O_CLOEXEC keeps the descriptor out of child processes started by exec.
  Fd fd(::open(p.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode));
  if (fd.get() < 0) throw_errno(p);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw_errno(p);
  if (const char* kind = special_kind(st.st_mode)) throw SpecialFileError(p, kind);
  int fl = ::fcntl(fd.get(), F_GETFL);
  // Clears O_NONBLOCK again so that the later sendfile and fchmod behave as on an ordinary
  // blocking descriptor; a failure of either fcntl throws.
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) throw_errno(p);
  return fd;
}

// Copies the bytes of src into dst, which is created or truncated, then gives dst the permission
// bits of mode_bits; timestamps are left to copy_stat.
void copy_content(const std::string& src, const std::string& dst, mode_t mode_bits) {
  Fd in = open_regular(src, O_RDONLY);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) throw_errno(src);
  // 0666 is still narrowed by the umask at creation; the fchmod at the end sets the exact bits.
  Fd out = open_regular(dst, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  // The size is read once from the open source, so bytes appended during the copy are not copied.
  off_t left = st.st_size;
  while (left > 0) {
    // With a null offset, sendfile reads from and advances the source descriptor's own file
    // offset.
    ssize_t n = ::sendfile(out.get(), in.get(), nullptr, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(src, dst);
    }
    if (n == 0) break;  // the file shrank while being copied
    left -= n;
  }
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the type
  // bits: a regular file's 0100644 becomes 0644.
  if (::fchmod(out.get(), mode_bits & 07777) != 0) throw_errno(dst);
}

// Gives dst the access and modification times of st, following a link at dst since the flags are
// 0, then its permission bits.
void copy_stat(const std::string& dst, const struct stat& st) {
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0) throw_errno(dst);
  if (::chmod(dst.c_str(), st.st_mode & 07777) != 0) throw_errno(dst);
}

// Identifies a directory by device and inode, so the same directory reached by two paths or
// through a link compares equal.
struct DirKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirKey&) const = default;
};

bool has_key(const std::vector<DirKey>& keys, const DirKey& k) {
  for (const auto& e : keys)
    if (e == k) return true;
  return false;
}

// `chain` holds the directories from the copy's root down to `src`: a link
// back to one of them would repeat the tree forever, so it is not entered.
// Folders the copy makes join `skip`, so a destination inside the source is
// never copied into itself. Special files are not opened: they join `left_out`.
void copy_tree_rec(const std::string& src, const std::string& dst, std::vector<DirKey>& skip,
                   std::vector<DirKey>& chain, bool dst_made, std::vector<CopyTreeError::Entry>& left_out) {
  // When the caller has already made dst (the top level), this is skipped; otherwise an existing
  // entry, even a dangling link seen by lstat, is refused with EEXIST.
  if (!dst_made) {
    struct stat dst_st;
    if (::lstat(dst.c_str(), &dst_st) == 0) {
      errno = EEXIST;
      throw_errno(dst);
    }
    make_dirs(dst);
    // The new folder's identity joins skip, so that a later listing of the source never descends
    // into it.
    if (stat_ok(dst, dst_st)) skip.push_back({dst_st.st_dev, dst_st.st_ino});
  }
  for (const auto& name : list_dir(src)) {
    std::string s = paths::join(src, name), d = paths::join(dst, name);
    struct stat st;
    if (!stat_ok(s, st)) throw_errno(s);  // a dangling link, like shutil's copy2 of it
    if (S_ISDIR(st.st_mode)) {
      DirKey k{st.st_dev, st.st_ino};
      if (has_key(skip, k) || has_key(chain, k)) continue;
      chain.push_back(k);
      copy_tree_rec(s, d, skip, chain, false, left_out);
      chain.pop_back();
    } else if (const char* kind = special_kind(st.st_mode)) {
      // The message is recorded without throwing, so the rest of the tree is still copied.
      left_out.push_back({s, d, SpecialFileError(s, kind).what()});
    } else {
      // st comes from stat, which follows links, so a link to a regular file is copied as a plain
      // file.
      copy_content(s, d, st.st_mode);
      copy_stat(d, st);
    }
  }
  // The directory's own times are set only after its contents, since creating entries inside dst
  // changes its modification time.
  struct stat src_st;
  if (!stat_ok(src, src_st)) throw_errno(src);
  copy_stat(dst, src_st);
}

// Removes the directory `name` under parent_fd together with everything in it; `path` serves only
// the error messages.
void remove_at(int parent_fd, const char* name, const std::string& path) {
  // O_NOFOLLOW makes the open fail when `name` is a symbolic link, so a link is never entered.
  Fd dir(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) throw_errno(path);
  DIR* d = ::fdopendir(dir.get());
  if (!d) throw_errno(path);
  // The DIR stream now owns the descriptor and closedir closes it; releasing it keeps Fd from
  // closing it a second time.
  dir.release();
  // All entries are read before any is removed, so the removals do not disturb the readdir walk.
  std::vector<std::pair<std::string, bool>> entries;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      // Some filesystems leave d_type unknown; fstatat without following links decides, and a
      // failed fstatat counts as not a directory, so the entry is unlinked.
      is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::string(n), is_dir);
  }
  int fd = ::dirfd(d);
  for (const auto& [n, is_dir] : entries) {
    std::string child = paths::join(path, n);
    if (is_dir) remove_at(fd, n.c_str(), child);
    else if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) {
      // errno is saved across closedir, which may overwrite it before throw_errno reads it.
      int err = errno;
      ::closedir(d);
      errno = err;
      throw_errno(child);
    }
  }
  ::closedir(d);
  // The now empty directory itself is removed last, relative to its parent's descriptor.
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) throw_errno(path);
}

}  // namespace

SpecialFileError::SpecialFileError(std::string path, std::string kind)
    : std::runtime_error("`" + path + "` is " + kind), path_(std::move(path)), kind_(std::move(kind)) {}

namespace {
// Joins every entry's reason: two entries give "not copied: `a` is a socket; `b` is a named pipe",
// the pop_back removing the final ';'.
std::string describe(const std::vector<CopyTreeError::Entry>& entries) {
  std::string out = "not copied:";
  for (const auto& e : entries) out += " " + e.why + ";";
  out.pop_back();
  return out;
}
}  // namespace

CopyTreeError::CopyTreeError(std::vector<Entry> entries)
    : std::runtime_error(describe(entries)), entries_(std::move(entries)) {}

bool exists(const std::string& p) {
  struct stat st;
  return stat_ok(p, st);
}
bool is_file(const std::string& p) {
  struct stat st;
  return stat_ok(p, st) && S_ISREG(st.st_mode);
}
bool is_dir(const std::string& p) {
  struct stat st;
  return stat_ok(p, st) && S_ISDIR(st.st_mode);
}

// Trailing slashes are stripped (a lone "/" is kept), then missing parents are made first,
// recursively: for "a/b/c/" with only "a" present, "a/b" is made, then "a/b/c".
void make_dirs(const std::string& p_in) {
  std::string p = p_in;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || is_dir(p)) return;
  std::string parent = paths::dirname(p);
  // The parent != p test stops the recursion should dirname return the path unchanged.
  if (!parent.empty() && parent != p && !exists(parent)) make_dirs(parent);
  if (::mkdir(p.c_str(), 0777) != 0) {
    if (errno == EEXIST && is_dir(p)) return;  // made meanwhile by someone else
    throw_errno(p);
  }
}

std::vector<std::string> list_dir(const std::string& p) {
  DIR* d = ::opendir(p.c_str());
  if (!d) throw_errno(p);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, so errno is reset before each call and
  // read afterwards to tell the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  int err = errno;
  ::closedir(d);
  if (err) {
    errno = err;
    throw_errno(p);
  }
  return names;
}

// When dst_in is a directory the copy goes inside it under src's base name; the path actually
// written is returned. Permission bits are copied, times are not.
std::string copy_file(const std::string& src, const std::string& dst_in) {
  std::string dst = is_dir(dst_in) ? paths::join(dst_in, paths::basename(src)) : dst_in;
  struct stat st;
  if (!stat_ok(src, st)) throw_errno(src);
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    throw_errno(src);
  }
  if (const char* kind = special_kind(st.st_mode)) throw SpecialFileError(src, kind);
  // Opening the destination truncates it: copying a file onto itself would empty it.
  struct stat dst_st;
  if (stat_ok(dst, dst_st)) {
    if (const char* kind = special_kind(dst_st.st_mode)) throw SpecialFileError(dst, kind);
    // Equal device and inode mean both paths name one file, for example through a hard link; this
    // is refused with EINVAL before any truncation.
    if (dst_st.st_dev == st.st_dev && dst_st.st_ino == st.st_ino) {
      errno = EINVAL;
      throw_errno(src, dst);
    }
  }
  copy_content(src, dst, st.st_mode);
  return dst;
}

void copy_tree(const std::string& src, const std::string& dst, const std::vector<std::string>& skip_dirs) {
  struct stat st;
  // An existing destination, even a dangling link, is refused with EEXIST before anything is made.
  if (::lstat(dst.c_str(), &st) == 0) {
    errno = EEXIST;
    throw_errno(dst);
  }
  if (!stat_ok(src, st)) throw_errno(src);
  // chain starts with the source root, so a link inside the tree pointing back to the root is not
  // entered.
  std::vector<DirKey> chain{{st.st_dev, st.st_ino}};
  make_dirs(dst);
  // Identities are taken after the destination exists: it (and folders made
  // for it) may lie inside the source tree, and a copy must not copy itself.
  std::vector<DirKey> skip;
  for (const auto& p : skip_dirs)
    if (stat_ok(p, st) && S_ISDIR(st.st_mode)) skip.push_back({st.st_dev, st.st_ino});
  if (stat_ok(dst, st)) skip.push_back({st.st_dev, st.st_ino});
  std::vector<CopyTreeError::Entry> left_out;
  copy_tree_rec(src, dst, skip, chain, true, left_out);
  // Special files are reported only after everything else has been copied.
  if (!left_out.empty()) throw CopyTreeError(std::move(left_out));
}

// Trailing slashes are stripped so that basename names the directory itself rather than an empty
// last part.
void remove_tree(const std::string& p_in) {
  std::string p = p_in;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) throw_errno(p_in);
  if (S_ISLNK(st.st_mode)) throw OsError(ENOTDIR, p_in);  // never follow a link out of the tree
  std::string parent = paths::dirname(p);
  // A path without a directory part is taken relative to the current directory.
  Fd pfd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (pfd.get() < 0) throw_errno(parent);
  remove_at(pfd.get(), paths::basename(p).c_str(), p_in);
}

// Creates or truncates p (0666, narrowed by the umask) and writes data in full, looping over
// partial writes and retrying on EINTR.
void write_file(const std::string& p, std::string_view data) {
  Fd out(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) throw_errno(p);
  while (!data.empty()) {
    ssize_t n = ::write(out.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(p);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace kelvor::fs
