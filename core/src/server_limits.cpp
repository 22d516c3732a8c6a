/*
 * Parses textual limit settings into server Options, refusing text that is not wholly numeric.
 * apply_limit_settings looks up each named setting through the lookup and leaves an option
 * unchanged when its text is empty. Otherwise sizes and ages go through whole_limit, and
 * connection counts and timeouts go through positive_limit. Any bad value throws invalid_argument
 * naming the setting.
 */
#include "kelvor/server_limits.hpp"

#include <stdexcept>

namespace kelvor::server {

// stod must consume the whole text, so "5x" is refused; NaN fails the v > 0 test, and values above
// 1e9 are refused too.
double positive_limit(const char* name, const std::string& text) {
  size_t used = 0;
  double v = 0;
  try {
    v = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || !(v > 0) || v > 1e9)
    throw std::invalid_argument(std::string(name) + " must be a positive number, not " + text);
  return v;
}

uint64_t whole_limit(const char* name, const std::string& text, uint64_t least) {
  // At most 19 digits: every such number fits 64 bits.
  const bool digits = !text.empty() && text.size() <= 19 && text.find_first_not_of("0123456789") == std::string::npos;
  // Signs, spaces and empty text fail the digit check, so stoull only ever sees plain digits.
  const uint64_t v = digits ? std::stoull(text) : 0;
  if (!digits || v < least)
    throw std::invalid_argument(std::string(name) + " must be a whole number of at least " + std::to_string(least) +
                                ", not '" + text + "'");
  return v;
}

void apply_limit_settings(Options& opts, const SettingLookup& lookup) {
  // Calls `set(name, text)` when the setting has a text.
  const auto given = [&](const char* name, auto set) {
    const std::string text = lookup(name);
    if (!text.empty()) set(name, text);
  };
  using Text = const std::string&;
  // A maximum file size of 0 is accepted, while the part age must be at least one second.
  given("KELVOR_BUILD_MAX_FILE_SIZE", [&](const char* n, Text t) { opts.max_file_size = whole_limit(n, t, 0); });
  given("KELVOR_BUILD_PART_MAX_AGE",
        [&](const char* n, Text t) { opts.part_max_age = std::chrono::seconds(whole_limit(n, t, 1)); });
  given("KELVOR_BUILD_MAX_CONNECTIONS",
        [&](const char* n, Text t) { opts.max_connections = size_t(positive_limit(n, t)); });
  given("KELVOR_BUILD_HEADER_TIMEOUT", [&](const char* n, Text t) { opts.header_timeout = positive_limit(n, t); });
  given("KELVOR_BUILD_IDLE_TIMEOUT", [&](const char* n, Text t) { opts.idle_timeout = positive_limit(n, t); });
}

}  // namespace kelvor::server
