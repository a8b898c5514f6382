#include "binding/text_rendering.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>

#include "binding/unicode_properties.inc"

namespace quilt::binding {
namespace {

using unicode::CodePointRange;

constexpr std::string_view replacement_utf8 = "\xEF\xBF\xBD";  // U+FFFD

// One step of decoding: a well-formed sequence and its code point, or a maximal invalid subpart
// (then `valid` is false and `length` counts its bytes, at least one).
struct Decoded {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

// Decodes the sequence starting at bytes[position] (position < bytes.size()). The ranges allowed
// for the second byte exclude overlong forms (E0, F0), surrogates (ED) and code points above
// U+10FFFF (F4); C0, C1 and F5..FF never start a sequence. The first byte that does not fit ends
// the invalid subpart without being part of it, so it is looked at again as a possible start.
Decoded decode_at(std::string_view bytes, std::size_t position) noexcept {
  const auto byte_at = [&](std::size_t index) { return static_cast<unsigned char>(bytes[index]); };
  const unsigned char lead = byte_at(position);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t length = 0;
  char32_t code_point = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 1, false};
  }

  for (std::size_t taken = 1; taken < length; ++taken) {
    if (position + taken >= bytes.size()) return {0, taken, false};
    const unsigned char next = byte_at(position + taken);
    if (next < low || next > high) return {0, taken, false};
    code_point = (code_point << 6) | (next & 0x3Fu);
    low = 0x80;
    high = 0xBF;
  }
  return {code_point, length, true};
}

bool in_table(std::span<const CodePointRange> table, char32_t code_point) noexcept {
  // The first range starting beyond the code point; only the one before it can contain it.
  const auto after = std::upper_bound(table.begin(), table.end(), code_point,
                                      [](char32_t value, const CodePointRange& range) { return value < range.first; });
  return after != table.begin() && code_point <= (after - 1)->last;
}

// Fixed by the Unicode stability policies, so they need no generated table.
constexpr CodePointRange private_use[] = {{0xE000, 0xF8FF}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD}};

// White_Space beyond ASCII; U+0085, also White_Space, is already escaped as a C1 control.
constexpr CodePointRange white_space_beyond_ascii[] = {
    {0x00A0, 0x00A0}, {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029},
    {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

// Whether a code point of U+0080 or beyond is written as \u{x}: it would be invisible, would
// attach itself to the quote before it, or could be confused with a blank.
bool escaped_beyond_ascii(char32_t code_point) noexcept {
  return code_point <= 0x9F  // C1 controls
         || in_table(private_use, code_point) || in_table(white_space_beyond_ascii, code_point) ||
         in_table(unicode::grapheme_extend, code_point) ||
         in_table(unicode::default_ignorable_code_point, code_point) ||
         in_table(unicode::general_category_cf, code_point) || in_table(unicode::general_category_cn, code_point);
}

void append_escaped(platform::Text& out, char32_t code_point) {
  constexpr std::string_view digits = "0123456789abcdef";
  char hex[8];
  std::size_t count = 0;
  do {
    hex[count++] = digits[code_point & 0xFu];
    code_point >>= 4;
  } while (code_point != 0);
  out += "\\u{";
  while (count > 0) out += hex[--count];
  out += '}';
}

void append_ascii(platform::Text& out, char character) {
  switch (character) {
    case '\0':
      out += "\\0";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  if (character < 0x20 || character == 0x7F) {
    append_escaped(out, static_cast<char32_t>(character));
  } else {
    out += character;
  }
}

}  // namespace

void append_debug_quote(platform::Text& out, std::string_view text) {
  out += '"';
  std::size_t position = 0;
  while (position < text.size()) {
    const Decoded step = decode_at(text, position);
    if (!step.valid) {
      out += replacement_utf8;
    } else if (step.code_point < 0x80) {
      append_ascii(out, text[position]);
    } else if (escaped_beyond_ascii(step.code_point)) {
      append_escaped(out, step.code_point);
    } else {
      out += text.substr(position, step.length);
    }
    position += step.length;
  }
  out += '"';
}

platform::Text decode_utf8_lossy(std::string_view bytes) {
  platform::Text out;
  out.reserve(bytes.size());
  std::size_t position = 0;
  while (position < bytes.size()) {
    const Decoded step = decode_at(bytes, position);
    out += step.valid ? bytes.substr(position, step.length) : replacement_utf8;
    position += step.length;
  }
  return out;
}

}  // namespace quilt::binding
