/*
 * Helpers for locating sibling modules by name and for handing out the built-in token key as
 * Python bytes.
 */
#include "modules.hpp"

#include <nanobind/stl/string.h>

#include <string>

#include "kelvor/token.hpp"

namespace nb = nanobind;

namespace kelvor_py {

nb::module_ import_sibling(nb::handle m, const char* name) {
  const std::string own = nb::cast<std::string>(m.attr("__name__"));
  const size_t dot = own.rfind('.');
  // For m named pkg.build and name x this gives pkg.x; a top-level m gives just x.
  const std::string full = dot == std::string::npos ? std::string(name) : own.substr(0, dot + 1) + name;
  return nb::module_::import_(full.c_str());
}

nb::bytes default_key_bytes() {
  const auto& k = kelvor::token::default_key();
  return nb::bytes(reinterpret_cast<const char*>(k.data()), k.size());
}

}  // namespace kelvor_py
