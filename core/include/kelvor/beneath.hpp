#pragma once
// Paths below one directory, opened without following links: every
// component is opened with openat and O_NOFOLLOW from its parent's
// descriptor, so a link planted anywhere below the root (to a folder
// elsewhere, or "..") cannot carry a write outside it.
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvor::beneath {

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// A path below the root that is a link, or a non-folder where a folder must
// be. `path` is the relative text for messages.
struct LinkInTheWay : std::runtime_error {
  explicit LinkInTheWay(const std::string& path)
      : std::runtime_error("'" + path + "' is a link or not a folder; nothing below the work root is followed out of it") {}
};

// "a/b//c/." -> {"a", "b", "c"}: the components joined paths would give
// ("..", kept as it is, is for the caller to refuse).
std::vector<std::string> components(std::string_view rel);
std::string join(const std::vector<std::string>& parts, size_t count);

// Opens the folder `parts` below `root` (a descriptor of a folder), making
// missing folders when `create`. Returns an empty Fd when a component is
// missing and not `create`. Throws LinkInTheWay for a link or a file on the
// way, OsError for other failures.
Fd open_dir(int root, const std::vector<std::string>& parts, bool create);

// Opens `name` in `dir` with `flags` | O_NOFOLLOW | O_CLOEXEC; a link there is LinkInTheWay.
Fd open_in(int dir, const std::string& name, int flags, const std::string& shown, int mode = 0666);

// Entries of an open folder (not "." and ".."), in the order the system lists them.
std::vector<std::string> list(int dir);

}  // namespace kelvor::beneath
