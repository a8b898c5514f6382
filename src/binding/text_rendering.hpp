// Text of the binding layer's error messages that needs no interpreter: the quoted rendering of a
// received string, and the lossy decoding of bytes that are meant to be UTF-8.
#pragma once

#include <string_view>

#include "platform/allocation.hpp"

namespace quilt::binding {

// Appends `text` (UTF-8) to `out` between double quotes, in the form the dtype error message
// shows it: \0 \t \n \r \" \\ for those characters; \u{x} (lowercase hexadecimal, no leading
// zeros) for the other controls, private-use characters, white space beyond ASCII, characters
// with Grapheme_Extend or Default_Ignorable_Code_Point, and format and unassigned code points;
// every other character as itself. The text comes from a Python str and so is valid UTF-8; should
// it not be, each maximal invalid subpart is written as U+FFFD, as decode_utf8_lossy does.
void append_debug_quote(platform::Text& out, std::string_view text);

// `bytes` decoded as UTF-8 and re-encoded, every maximal invalid subpart (the longest start of a
// well-formed sequence, or else a single byte) replaced by one U+FFFD. A lone surrogate encoded
// with "surrogatepass", ED A0 80, thus gives three U+FFFD.
platform::Text decode_utf8_lossy(std::string_view bytes);

}  // namespace quilt::binding
