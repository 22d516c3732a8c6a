#pragma once
// JSON string literals back to the bytes a Python peer meant. Names travel as
// json.dumps writes os.fsdecode'd text: a byte that is not valid UTF-8 comes
// as the lone surrogate \udcXX, which os.fsencode (surrogateescape) turns
// back into that byte. General-purpose parsers refuse lone surrogates.
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvor::json {

// A string literal the decoder cannot turn into file-system bytes.
struct BadString : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// `literal` is the raw token with its quotes. Escapes are decoded; pairs of
// surrogates become the UTF-8 of their code point; a lone U+DC80..U+DCFF
// becomes the byte 0x80..0xFF; any other lone surrogate is refused, as
// os.fsencode refuses it.
std::string decode_string(std::string_view literal);

}  // namespace kelvor::json
