#pragma once
// POSIX path text helpers with the semantics of Python's os.path, so that
// paths computed natively are the same strings Python code would compute.
#include <string>
#include <string_view>

namespace kelvor::paths {

std::string join(std::string_view a, std::string_view b);
template <class... Rest>
std::string join(std::string_view a, std::string_view b, Rest&&... rest) {
  return join(join(a, b), std::forward<Rest>(rest)...);
}
std::string normpath(std::string_view p);    // os.path.normpath
std::string abspath(std::string_view p);     // os.path.abspath (links not resolved)
std::string basename(std::string_view p);    // os.path.basename
std::string dirname(std::string_view p);     // os.path.dirname
std::string strip_ext(std::string_view p);   // os.path.splitext(p)[0]
std::string current_dir();                   // os.getcwd()

}  // namespace kelvor::paths
