#pragma once
// JSON text exactly as Python's json.dumps writes it with its default
// options, so that payloads built here equal what a Python peer would build
// byte for byte: ASCII-only output, ", " and ": " separators, members in the
// order they are written.
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvor::json {

// Appends `s` as a JSON string literal. `s` holds file-system bytes: valid
// UTF-8 sequences become \uXXXX escapes (surrogate pairs above U+FFFF), and
// each byte that is not part of a valid sequence becomes \udcXX, the lone
// surrogate that os.fsdecode (surrogateescape) gives it on the Python side.
void append_string(std::string& out, std::string_view s);

// Writes one JSON object member by member onto the end of `out`.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }

  ObjectWriter& string(std::string_view key, std::string_view value);
  ObjectWriter& integer(std::string_view key, int64_t value);
  // A value that is JSON text already (serialised elsewhere).
  ObjectWriter& raw(std::string_view key, std::string_view json);
  // Writes the key and returns the buffer, for a value the caller appends
  // itself (e.g. Base64 text that needs no escaping).
  std::string& member(std::string_view key);
  void finish() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace kelvor::json
