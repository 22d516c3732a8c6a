#pragma once
// A failed system call on one or two paths. The bindings raise it as the
// OSError subclass that matches the errno (FileNotFoundError, ...).
#include <stdexcept>
#include <string>

namespace kelvor {

class OsError : public std::runtime_error {
 public:
  OsError(int code, std::string path, std::string path2 = {});
  int code() const noexcept { return code_; }
  const std::string& path() const noexcept { return path_; }
  const std::string& path2() const noexcept { return path2_; }

 private:
  int code_;
  std::string path_;
  std::string path2_;
};

// Throws OsError with the current errno.
[[noreturn]] void throw_errno(const std::string& path, const std::string& path2 = {});

}  // namespace kelvor
