/*
 * enter() pushes the previous directory only after chdir succeeds, and exit() pops it, so nested
 * entries of one scope unwind innermost first.
 */
#include "cwd_scope.hpp"

#include <unistd.h>

#include "kelvor/os_error.hpp"
#include "kelvor/paths.hpp"

namespace kelvor_py {

void CwdScopeState::enter() {
  std::string original = kelvor::paths::current_dir();
  if (::chdir(destination.c_str()) != 0) kelvor::throw_errno(destination);
  restore.push_back(std::move(original));
}

void CwdScopeState::exit() {
  // An exit with nothing recorded is a no-op.
  if (restore.empty()) return;
  std::string original = std::move(restore.back());
  restore.pop_back();
  if (::chdir(original.c_str()) != 0) kelvor::throw_errno(original);
}

}  // namespace kelvor_py
