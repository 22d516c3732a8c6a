#pragma once
// The build server's limits an operator may set in the environment
// (docs/security.md lists them), read from their texts. The caller passes
// the environment's values in.
#include <cstdint>
#include <functional>
#include <string>

#include "kelvor/build_routes.hpp"

namespace kelvor::server {

// A setting's text by its name; "" when it is unset.
using SettingLookup = std::function<std::string(const char* name)>;

// A timeout or count: any positive number up to 1e9. Throws
// std::invalid_argument "<name> must be a positive number, not <text>".
double positive_limit(const char* name, const std::string& text);

// A size or age: a whole number of at least `least`. Throws
// std::invalid_argument "<name> must be a whole number of at least <least>, not '<text>'".
uint64_t whole_limit(const char* name, const std::string& text, uint64_t least);

// Sets every limit of `opts` whose setting is given (unset or empty keeps
// the default), in a fixed order, so that the first bad one is the one named.
void apply_limit_settings(Options& opts, const SettingLookup& lookup);

}  // namespace kelvor::server
