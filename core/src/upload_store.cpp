#include "kelvor/upload_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "kelvor/os_error.hpp"
#include "kelvor/paths.hpp"

namespace kelvor::upload {
namespace {

using beneath::Fd;

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string part_name(std::string_view file_id) { return std::string(file_id) + ".part"; }
std::string ranges_name(std::string_view file_id) { return std::string(file_id) + ".part.chunks"; }

// One record of a written chunk: the file's size as that chunk gave it, the
// chunk's offset and length. Appended with one write, so records of
// concurrent chunks never interleave.
struct Range {
  uint64_t total, offset, length;
};

void write_all(int fd, const void* p, size_t n, const std::string& shown) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw_errno(shown);
    }
    c += w;
    n -= size_t(w);
  }
}

std::string read_all(int fd, const std::string& shown) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(shown);
    }
    if (n == 0) return out;
    out.append(buf, size_t(n));
  }
}

std::vector<Range> read_ranges(int fd, const std::string& shown) {
  std::string raw = read_all(fd, shown);
  std::vector<Range> out(raw.size() / sizeof(Range));
  if (!out.empty()) std::memcpy(out.data(), raw.data(), out.size() * sizeof(Range));
  return out;
}

std::vector<std::string> checked_parts(std::string_view pack_name, std::string_view dir_path) {
  check_file_name(pack_name, "pack_name");
  if (pack_name == kStateFolder) throw BadName("pack_name names the server's own records");
  check_relative(dir_path, "dir_path");
  if (dir_path.size() > kMaxDirPath) throw BadName("dir_path is too long");
  std::vector<std::string> parts = beneath::components(dir_path);
  if (parts.size() > kMaxDepth) throw BadName("dir_path is too deep");
  return parts;
}

bool is_part_file(std::string_view n) {
  std::string_view id = n.substr(0, 32);
  std::string_view rest = n.substr(std::min<size_t>(32, n.size()));
  if (rest != ".part" && rest != ".part.chunks") return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) &&
         id.size() == 32;
}

// The pack's record folder, made when `create`.
Fd state_dir(int root, std::string_view pack_name, bool create) {
  return beneath::open_dir(root, {std::string(kStateFolder), std::string(pack_name)}, create);
}

// Removes every file below `dir` (relative path `rel`) that `keep` does not
// hold, and folders left empty that hold nothing kept; `skip` says which
// relative paths are left alone whole.
template <class Skip>
void prune(int dir, std::vector<std::string>& rel, const std::unordered_set<std::string>& keep,
           const std::unordered_set<std::string>& keep_dirs, const Skip& skip) {
  for (const std::string& name : beneath::list(dir)) {
    rel.push_back(name);
    const std::string r = beneath::join(rel, rel.size());
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // gone meanwhile
    } else if (S_ISLNK(st.st_mode) && !keep.count(r)) {
      // Never uploaded, and never a build's output: the builders would follow it out of the tree.
      if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) throw_errno(r);
    } else if (skip(rel)) {
      // a build's own output folder
    } else {
      if (S_ISDIR(st.st_mode)) {
        if (rel.size() < kMaxDepth + 2) {
          int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (sub >= 0) {
            Fd owned(sub);
            prune(sub, rel, keep, keep_dirs, skip);
          }
          if (!keep_dirs.count(r)) ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);  // fails while not empty
        }
      } else if (!keep.count(r)) {
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) throw_errno(r);
      }
    }
    rel.pop_back();
  }
}

}  // namespace

void check_relative(std::string_view path, std::string_view what) {
  if (has_nul(path)) throw BadName(std::string(what) + " contains a NUL byte");
  if (!path.empty() && path.front() == '/') throw BadName(std::string(what) + " is an absolute path");
  for (const auto& c : beneath::components(path))
    if (c == "..") throw BadName(std::string(what) + " has a '..' component");
}

void check_file_name(std::string_view name, std::string_view what) {
  if (has_nul(name)) throw BadName(std::string(what) + " contains a NUL byte");
  if (name.find('/') != std::string_view::npos) throw BadName(std::string(what) + " contains a path separator");
  if (name.empty() || name == "." || name == "..") throw BadName(std::string(what) + " is not a file name");
}

void check_file_id(std::string_view id) {
  bool ok = id.size() == 32;
  for (char c : id) ok = ok && std::isxdigit(static_cast<unsigned char>(c));
  if (!ok) throw BadName("file_id is not 32 hexadecimal digits");
}

bool in_build_output(const std::vector<std::string>& p) {
  if (p.size() >= 2 && p[1] == "tmp") return true;
  return p.size() >= 3 && (p[1] == "ext" || p[1] == "dist" || p[1] == "lib") && p[2] == p[0];
}

Store::Store(std::string root, uint64_t max_file_size) : root_(std::move(root)), max_file_size_(max_file_size) {
  root_fd_ = Fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd_) throw_errno(root_);
}

void Store::write_chunk(std::string_view pack_name, std::string_view dir_path, std::string_view file_id,
                        int64_t offset, int64_t total, std::string_view data) {
  std::vector<std::string> parts = checked_parts(pack_name, dir_path);
  check_file_id(file_id);
  if (in_build_output(parts)) throw BadName("dir_path lies in a build's output folders");
  if (total < 0) throw Refused("total is not a non-negative integer");
  if (uint64_t(total) > max_file_size_) throw Refused("total is above the largest file size this server takes");
  if (offset < 0) throw OsError(EINVAL, part_name(file_id));  // what seeking to a negative position gives
  if (uint64_t(offset) > uint64_t(total) || data.size() > uint64_t(total) - uint64_t(offset))
    throw Refused("the chunk ends beyond the file's total size");

  parts.insert(parts.begin(), std::string(pack_name));
  const std::string shown = beneath::join(parts, parts.size());
  Fd dir = beneath::open_dir(root_fd_.get(), parts, true);
  const std::string rname = ranges_name(file_id);
  Fd ranges = beneath::open_in(dir.get(), rname, O_RDWR | O_CREAT | O_APPEND, shown + "/" + rname);
  Range first{};
  ssize_t got = ::pread(ranges.get(), &first, sizeof first, 0);
  if (got == ssize_t(sizeof first) && first.total != uint64_t(total))
    throw Refused("total differs from the one of the file's earlier chunks");

  const std::string pname = part_name(file_id);
  Fd fd = beneath::open_in(dir.get(), pname, O_WRONLY | O_CREAT, shown + "/" + pname);
  // Positioned writes: overlapping requests for one file each touch only their own range.
  off_t pos = offset;
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd.get(), data.data(), data.size(), pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(shown + "/" + pname);
    }
    pos += n;
    data.remove_prefix(size_t(n));
  }
  Range r{uint64_t(total), uint64_t(offset), uint64_t(pos - offset)};
  write_all(ranges.get(), &r, sizeof r, shown + "/" + rname);
}

void Store::merge(std::string_view pack_name, std::string_view dir_path, std::string_view file_id,
                  std::string_view file_name) {
  std::vector<std::string> parts = checked_parts(pack_name, dir_path);
  check_file_id(file_id);
  check_file_name(file_name, "file_name");
  parts.emplace_back(file_name);
  if (in_build_output(parts)) throw BadName("the file would lie in a build's output folders");
  parts.pop_back();
  parts.insert(parts.begin(), std::string(pack_name));
  const std::string shown = beneath::join(parts, parts.size());
  const std::string pname = part_name(file_id), rname = ranges_name(file_id);
  Fd dir = beneath::open_dir(root_fd_.get(), parts, false);
  if (!dir) throw OsError(ENOENT, shown + "/" + pname);

  // Every byte of the file must have arrived.
  Fd part = beneath::open_in(dir.get(), pname, O_RDONLY, shown + "/" + pname);
  struct stat st;
  if (::fstat(part.get(), &st) != 0) throw_errno(shown + "/" + pname);
  int rfd = ::openat(dir.get(), rname.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (rfd < 0) throw Incomplete("no record of the chunks of this part file");
  std::vector<Range> ranges;
  {
    Fd owned(rfd);
    ranges = read_ranges(rfd, shown + "/" + rname);
  }
  if (ranges.empty()) throw Incomplete("no record of the chunks of this part file");
  const uint64_t total = ranges.front().total;
  for (const Range& r : ranges)
    if (r.total != total) throw Incomplete("the chunks of this part file disagree on its size");
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.offset < b.offset; });
  uint64_t covered = 0;
  for (const Range& r : ranges) {
    if (r.offset > covered) break;
    covered = std::max(covered, r.offset + r.length);
  }
  if (covered != total || uint64_t(st.st_size) != total)
    throw Incomplete("the part file holds " + std::to_string(std::min<uint64_t>(covered, uint64_t(st.st_size))) +
                     " of its " + std::to_string(total) + " bytes; chunks are missing");
  part.reset();

  // shutil.move: an existing folder (not a link to one) receives the part under its own name.
  std::string recorded = shown.substr(pack_name.size() + (parts.size() > 1 ? 1 : 0));
  recorded += recorded.empty() ? "" : "/";
  recorded += file_name;
  struct stat dst;
  const std::string fname(file_name);
  if (::fstatat(dir.get(), fname.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(dst.st_mode)) {
    Fd into = beneath::open_dir(dir.get(), {fname}, false);
    if (::fstatat(into.get(), pname.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0) throw OsError(EEXIST, shown + "/" + fname + "/" + pname);
    if (::renameat(dir.get(), pname.c_str(), into.get(), pname.c_str()) != 0) throw_errno(shown + "/" + pname);
    recorded += "/" + pname;
  } else if (::renameat(dir.get(), pname.c_str(), dir.get(), fname.c_str()) != 0) {
    throw_errno(shown + "/" + pname, shown + "/" + fname);
  }
  ::unlinkat(dir.get(), rname.c_str(), 0);

  // The record of the pack's next build: a build since the last merge starts a new list.
  Fd state = state_dir(root_fd_.get(), pack_name, true);
  if (::unlinkat(state.get(), "built", 0) != 0 && errno != ENOENT) throw_errno("built");
  Fd files = beneath::open_in(state.get(), "files", O_WRONLY | O_CREAT | O_APPEND, "files");
  recorded.push_back('\0');  // names never hold NUL; newlines they may
  write_all(files.get(), recorded.data(), recorded.size(), "files");
}

std::string Store::prepare_build(std::string_view pack_name, std::string_view dir_path, std::string_view name) {
  std::vector<std::string> parts = checked_parts(pack_name, dir_path);
  check_file_name(name, "the configuration's name");
  const std::string folder = paths::join(root_, pack_name, dir_path);
  std::vector<std::string> full = parts;
  full.insert(full.begin(), std::string(pack_name));
  Fd dir = beneath::open_dir(root_fd_.get(), full, false);
  if (!dir) return folder;  // nothing uploaded there: the driver reports the missing sources

  // The file list of the latest upload; "built" once a build has used it,
  // so that a repeated build request builds the same files.
  Fd state = state_dir(root_fd_.get(), pack_name, false);
  if (!state) return folder;  // uploaded before the server kept lists: built as it is
  if (::renameat(state.get(), "files", state.get(), "built") != 0 && errno != ENOENT) throw_errno("files");
  int lfd = ::openat(state.get(), "built", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (lfd < 0) return folder;
  std::string list;
  {
    Fd owned(lfd);
    list = read_all(lfd, "built");
  }
  std::unordered_set<std::string> keep, keep_dirs;
  size_t i = 0;
  while (true) {
    size_t j = list.find('\0', i);
    if (j == std::string::npos) break;  // a last entry cut short by a crash is no entry
    std::string entry = list.substr(i, j - i);
    keep.insert(entry);
    for (size_t k = entry.find('/'); k != std::string::npos; k = entry.find('/', k + 1)) keep_dirs.insert(entry.substr(0, k));
    i = j + 1;
  }
  // Paths in the list are relative to the pack folder, as is `rel`.
  const size_t d = parts.size();
  const std::string sname(name);
  auto output = [&](const std::vector<std::string>& rel) {
    if (rel.size() == d + 1) return rel[d] == "tmp";
    return rel.size() == d + 2 && (rel[d] == "ext" || rel[d] == "dist" || rel[d] == "lib") && rel[d + 1] == sname;
  };
  std::vector<std::string> rel = parts;
  prune(dir.get(), rel, keep, keep_dirs, output);
  return folder;
}

size_t Store::sweep_stale_parts(std::chrono::seconds max_age) {
  const time_t cutoff = ::time(nullptr) - time_t(max_age.count());
  size_t removed = 0;
  // Folders to visit, by their components below the root: each is opened
  // afresh from the root, so a wide tree does not hold a descriptor per folder.
  std::vector<std::vector<std::string>> pending{{}};
  while (!pending.empty()) {
    std::vector<std::string> at = std::move(pending.back());
    pending.pop_back();
    std::vector<std::string> names;
    Fd dir;
    try {
      dir = beneath::open_dir(root_fd_.get(), at, false);
      if (!dir) continue;
      names = beneath::list(dir.get());
    } catch (const std::exception&) {
      continue;  // gone meanwhile, or a link put in its place
    }
    for (const std::string& n : names) {
      if (at.empty() && n == kStateFolder) continue;
      struct stat st;
      if (::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (at.size() < kMaxDepth + 2) {
          pending.push_back(at);
          pending.back().push_back(n);
        }
      } else if (S_ISREG(st.st_mode) && is_part_file(n) && st.st_mtime < cutoff) {
        if (::unlinkat(dir.get(), n.c_str(), 0) == 0) ++removed;
      }
    }
  }
  return removed;
}

}  // namespace kelvor::upload
