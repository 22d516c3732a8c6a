/*
 * Defines OsError and POSIX path helpers that follow Python's os.path behaviour. normpath resolves
 * "." and ".." as text, without touching the file system, and abspath joins a relative path onto
 * the working directory before normalizing it. basename and dirname split at the last slash.
 * strip_ext drops an extension but keeps leading dots as part of the name.
 */
#include "kelvor/paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kelvor/os_error.hpp"

namespace kelvor {

OsError::OsError(int code, std::string path, std::string path2)
    : std::runtime_error(path), code_(code), path_(std::move(path)), path2_(std::move(path2)) {}

// errno is read when this runs, so it must be called straight after the call that failed.
void throw_errno(const std::string& path, const std::string& path2) {
  throw OsError(errno, path, path2);
}

namespace paths {

std::string join(std::string_view a, std::string_view b) {
  // An absolute `b` replaces `a`: join("a", "/b") is "/b", join("a/", "b") is "a/b", and join("",
  // "b") is "b".
  if (!b.empty() && b.front() == '/') return std::string(b);
  std::string out(a);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::string normpath(std::string_view p) {
  if (p.empty()) return ".";
  // POSIX allows "//" as a distinct root; Python keeps exactly two slashes.
  size_t initial = 0;
  // "//x" keeps two leading slashes, while "/x" and "///x" keep one.
  if (p.front() == '/') initial = (p.size() > 1 && p[1] == '/' && (p.size() < 3 || p[2] != '/')) ? 2 : 1;
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Using `<=` lets the last component, after the final slash, be handled too.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view comp = p.substr(i, j - i);
    if (comp.empty() || comp == ".") {
    } else if (comp != "..") {
      parts.push_back(comp);
    } else if ((initial == 0 && parts.empty()) || (!parts.empty() && parts.back() == "..")) {
      parts.push_back(comp);
    } else if (!parts.empty()) {
      parts.pop_back();
    }
    i = j + 1;
  }
  std::string out(initial, '/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  // A path that reduces to nothing, such as "a/..", gives ".".
  return out.empty() ? "." : out;
}

std::string current_dir() {
  std::vector<char> buf(4096);
  // The buffer doubles for as long as getcwd reports ERANGE.
  while (!::getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) throw_errno(".");
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

std::string abspath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return normpath(p);
  return normpath(join(current_dir(), p));
}

// A trailing slash gives an empty name: "a/b/" gives "".
std::string basename(std::string_view p) {
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

// For example, "a//b" gives "a", "/a" gives "/", and "b" gives "".
std::string dirname(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return "";
  std::string_view head = p.substr(0, i + 1);
  // Strip trailing slashes unless the head is all slashes.
  if (head.find_first_not_of('/') == std::string_view::npos) return std::string(head);
  while (!head.empty() && head.back() == '/') head.remove_suffix(1);
  return std::string(head);
}

std::string strip_ext(std::string_view p) {
  size_t sep = p.rfind('/');
  size_t dot = p.rfind('.');
  size_t name = sep == std::string_view::npos ? 0 : sep + 1;
  // A dot only before the last slash is not an extension: "x.y/z" is returned unchanged.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return std::string(p);
  // Leading dots belong to the name: ".bashrc" has no extension.
  for (size_t i = name; i < dot; ++i)
    if (p[i] != '.') return std::string(p.substr(0, dot));
  return std::string(p);
}

}  // namespace paths
}  // namespace kelvor
