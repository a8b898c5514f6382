// Quoting of received text and lossy UTF-8 decoding.
//
// Every input is copied into a heap buffer of exactly its length before the call, so that
// AddressSanitizer reports any read past the end (a std::string would hide a one-byte overread
// behind its terminator or its inline storage).
//
// For the quoting, each escaping rule has cases whose character falls under that rule alone, so
// that dropping any one rule (or its property table) fails a case.
#include "binding/text_rendering.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/allocation.hpp"

namespace quilt::binding {
namespace {

using namespace std::string_view_literals;

std::string as_string(const platform::Text& text) { return std::string(text.data(), text.size()); }

// Bytes shown as hexadecimal, for failure messages about text that is not printable.
std::string hex_bytes(std::string_view bytes) {
  constexpr std::string_view digits = "0123456789ABCDEF";
  std::string shown;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (!shown.empty()) shown += ' ';
    shown += digits[byte >> 4];
    shown += digits[byte & 0xF];
  }
  return shown;
}

// Built by appending: GCC 12 warns falsely (-Wrestrict) about "literal" + std::string at -O3.
std::string in_quotes(std::string_view inner) {
  std::string out = "\"";
  out += inner;
  out += '"';
  return out;
}

std::string debug_quoted(std::string_view text) {
  const std::vector<char> exact(text.begin(), text.end());
  platform::Text out;
  append_debug_quote(out, std::string_view(exact.data(), exact.size()));
  return as_string(out);
}

std::string decoded(std::string_view bytes) {
  const std::vector<char> exact(bytes.begin(), bytes.end());
  return as_string(decode_utf8_lossy(std::string_view(exact.data(), exact.size())));
}

// The UTF-8 form of a Unicode scalar value, written out independently of the code under test.
std::string utf8(char32_t code_point) {
  std::string out;
  const auto put = [&](char32_t bits) { out += static_cast<char>(static_cast<unsigned char>(bits)); };
  if (code_point < 0x80) {
    put(code_point);
  } else if (code_point < 0x800) {
    put(0xC0 | (code_point >> 6));
    put(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    put(0xE0 | (code_point >> 12));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  } else {
    put(0xF0 | (code_point >> 18));
    put(0x80 | ((code_point >> 12) & 0x3F));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  }
  return out;
}

constexpr std::string_view fffd = "\xEF\xBF\xBD";

std::string replacements(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += fffd;
  return out;
}

struct QuoteCase {
  std::string_view text;
  std::string_view expected;  // including the surrounding quotes
};

template <std::size_t N>
void expect_quoted(const QuoteCase (&cases)[N]) {
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(debug_quoted(c.text), c.expected) << "text bytes: " << hex_bytes(c.text);
  }
}

// ----------------------------------------------------------------------------------------------
// append_debug_quote

TEST(DebugQuote, AsciiEscapesAndPlainCharacters) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"F32", R"("F32")"},
      {"f32 ", R"("f32 ")"},
      {" f64", R"(" f64")"},
      {"\0"sv, R"("\0")"},
      {"f3\0002"sv, R"("f3\02")"},
      {"\t", R"("\t")"},
      {"\n", R"("\n")"},
      {"\r", R"("\r")"},
      {"\r\n", R"("\r\n")"},
      {"\"", R"("\"")"},
      {"\"f32\"", R"("\"f32\"")"},
      {"\\", R"("\\")"},
      {"\\n", R"("\\n")"},
      {"'", R"("'")"},
      {"'f32'", R"("'f32'")"},
      // Every printable ASCII character other than the two escaped ones stands for itself.
      {" !#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`abcdefghijklmnopqrstuvwxyz{|}~",
       R"(" !#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`abcdefghijklmnopqrstuvwxyz{|}~")"},
  };
  expect_quoted(cases);
}

TEST(DebugQuote, ControlCharactersAsHexadecimal) {
  const QuoteCase cases[] = {
      {"\u0001", R"("\u{1}")"},      {"\u0007", R"("\u{7}")"},  {"\u0008", R"("\u{8}")"},  {"\u000b", R"("\u{b}")"},
      {"\u000c", R"("\u{c}")"},      {"\u000e", R"("\u{e}")"},  {"\u001b", R"("\u{1b}")"}, {"\u001f", R"("\u{1f}")"},
      {"\u007f", R"("\u{7f}")"},     {"\u0080", R"("\u{80}")"}, {"\u0085", R"("\u{85}")"}, {"\u009f", R"("\u{9f}")"},
      {"a\u001bb", R"("a\u{1b}b")"},
  };
  expect_quoted(cases);
}

TEST(DebugQuote, NonAsciiEscapedByCategory) {
  const QuoteCase cases[] = {
      // Private use, all three areas, at both ends.
      {"\ue000", R"("\u{e000}")"},
      {"\uf8ff", R"("\u{f8ff}")"},
      {"\U000f0000", R"("\u{f0000}")"},
      {"\U000ffffd", R"("\u{ffffd}")"},
      {"\U00100000", R"("\u{100000}")"},
      {"\U0010fffd", R"("\u{10fffd}")"},
      // White space beyond ASCII.
      {"\u00a0", R"("\u{a0}")"},
      {"\u1680", R"("\u{1680}")"},
      {"\u2000", R"("\u{2000}")"},
      {"\u2005", R"("\u{2005}")"},
      {"\u200a", R"("\u{200a}")"},
      {"\u2028", R"("\u{2028}")"},
      {"\u2029", R"("\u{2029}")"},
      {"\u202f", R"("\u{202f}")"},
      {"\u205f", R"("\u{205f}")"},
      {"\u3000", R"("\u{3000}")"},
      {"f32\u00a0", R"("f32\u{a0}")"},
      // Grapheme_Extend only: a nonspacing, an enclosing and a spacing mark that extends.
      {"\u0301", R"("\u{301}")"},
      {"e\u0301", R"("e\u{301}")"},
      {"\u20dd", R"("\u{20dd}")"},
      {"\u09be", R"("\u{9be}")"},
      // Default_Ignorable_Code_Point only (letters of category Lo that render as nothing).
      {"\u115f", R"("\u{115f}")"},
      {"\u3164", R"("\u{3164}")"},
      {"\uffa0", R"("\u{ffa0}")"},
      // Both of the last two, and of Cf as well.
      {"\u034f", R"("\u{34f}")"},
      {"\U000e0100", R"("\u{e0100}")"},
      {"\u00ad", R"("\u{ad}")"},
      {"\u200b", R"("\u{200b}")"},
      {"\u200d", R"("\u{200d}")"},
      {"\ufeff", R"("\u{feff}")"},
      {"\U000e0001", R"("\u{e0001}")"},
      // Cf only.
      {"\u0600", R"("\u{600}")"},
      {"\ufff9", R"("\u{fff9}")"},
      {"\U000110bd", R"("\u{110bd}")"},
      // Unassigned, and noncharacters.
      {"\u0378", R"("\u{378}")"},
      {"\U00050000", R"("\u{50000}")"},
      {"\ufdd0", R"("\u{fdd0}")"},
      {"\ufffe", R"("\u{fffe}")"},
      {"\uffff", R"("\u{ffff}")"},
      {"\U0001fffe", R"("\u{1fffe}")"},
      {"\U0010ffff", R"("\u{10ffff}")"},
  };
  expect_quoted(cases);
}

TEST(DebugQuote, OtherCharactersAsThemselves) {
  const std::string_view texts[] = {
      "\u00a1",  // just past the C1 controls and the no-break space
      "\u00e9",  // é
      "f\u00e9\u00e9",
      "\u0416",      // Cyrillic
      "\u05d0",      // Hebrew, written right to left
      "\u093f",      // a spacing mark that does not extend
      "\u2010",      // hyphen, beyond the zero-width characters
      "\u20ac",      // euro sign
      "\u4e2d",      // ideograph
      "\uf900",      // compatibility ideograph just past the private use area
      "\ufffd",      // replacement character
      "\U0001f600",  // emoji
      "\U00020000",  // ideograph beyond the basic plane
  };
  for (std::string_view text : texts) {
    EXPECT_EQ(debug_quoted(text), in_quotes(text)) << "text bytes: " << hex_bytes(text);
  }
}

TEST(DebugQuote, MixedTextIsWrittenCharacterByCharacter) {
  const QuoteCase cases[] = {
      {"a\"b\\c\n'd'\u00e9\u00a0e\u0301", R"("a\"b\\c\n'd')"
                                          "\u00e9"
                                          R"(\u{a0}e\u{301}")"},
      {"\u4e2d\u200b\U0001f600\t", "\"\u4e2d\\u{200b}\U0001f600\\t\""},
      {"\U0010ffff\U0010fffd\ue000", R"("\u{10ffff}\u{10fffd}\u{e000}")"},
  };
  expect_quoted(cases);
}

TEST(DebugQuote, AppendsToWhatIsThere) {
  platform::Text out = "dtype must be \"f32\" or \"f64\", got ";
  append_debug_quote(out, "F32");
  EXPECT_EQ(as_string(out), R"(dtype must be "f32" or "f64", got "F32")");
}

TEST(DebugQuote, NoncharactersAreAllEscaped) {
  std::vector<char32_t> noncharacters;
  for (char32_t c = 0xFDD0; c <= 0xFDEF; ++c) noncharacters.push_back(c);
  for (char32_t plane = 0; plane <= 0x10; ++plane) {
    noncharacters.push_back((plane << 16) | 0xFFFE);
    noncharacters.push_back((plane << 16) | 0xFFFF);
  }
  ASSERT_EQ(noncharacters.size(), 66u);
  for (char32_t c : noncharacters) {
    const std::string text = utf8(c);
    const std::string result = debug_quoted(text);
    EXPECT_TRUE(result.starts_with("\"\\u{") && result.ends_with("}\"")) << hex_bytes(text) << " gave " << result;
  }
}

// Over every scalar value: the character comes out either as itself or as \u{x} with its own
// code point, never mangled by the decoding or the hexadecimal rendering.
TEST(DebugQuote, EveryScalarValueIsItselfOrItsCodePoint) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::size_t escaped = 0;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string text = utf8(c);
    std::string hex;
    for (char32_t rest = c; rest != 0; rest >>= 4) hex.insert(hex.begin(), digits[rest & 0xF]);
    const std::string result = debug_quoted(text);
    if (result == in_quotes("\\u{" + hex + "}")) {
      ++escaped;
    } else if (result != in_quotes(text)) {
      ADD_FAILURE() << "U+" << hex << " gave " << hex_bytes(result);
      break;
    }
  }
  // The private use areas alone hold 137468 code points, the unassigned ones far more; letters,
  // marks and symbols outnumber the format characters and white space by far.
  EXPECT_GT(escaped, 137468u + 700000u);
  EXPECT_LT(escaped, 0x10F800u - 100000u);
}

// The caller always passes valid UTF-8; anything else still stays inside the given bytes and
// comes out with U+FFFD for each maximal invalid subpart.
TEST(DebugQuote, InvalidBytesBecomeReplacementCharacters) {
  const QuoteCase cases[] = {
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},  {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},
      {"a\xFF", "\"a\xEF\xBF\xBD\""},    {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC3\n", "\"\xEF\xBF\xBD\\n\""},
  };
  expect_quoted(cases);
}

// ----------------------------------------------------------------------------------------------
// decode_utf8_lossy

TEST(DecodeUtf8Lossy, ValidTextPassesUnchanged) {
  const std::string_view texts[] = {
      "",
      "f32",
      "with\0nul"sv,
      "\xC2\x80",          // U+0080, the first two-byte sequence
      "\xDF\xBF",          // U+07FF
      "\xE0\xA0\x80",      // U+0800, the first three-byte sequence
      "\xED\x9F\xBF",      // U+D7FF, just below the surrogates
      "\xEE\x80\x80",      // U+E000, just above them
      "\xEF\xBF\xBF",      // U+FFFF
      "\xF0\x90\x80\x80",  // U+10000, the first four-byte sequence
      "\xF4\x8F\xBF\xBF",  // U+10FFFF, the last code point
      "f\u00e9\u4e2d\U0001f600",
  };
  for (std::string_view text : texts) {
    EXPECT_EQ(decoded(text), text) << "bytes: " << hex_bytes(text);
  }
}

TEST(DecodeUtf8Lossy, EveryScalarValueRoundTrips) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string text = utf8(c);
    if (decoded(text) != text) {
      ADD_FAILURE() << "bytes " << hex_bytes(text) << " gave " << hex_bytes(decoded(text));
      break;
    }
  }
}

TEST(DecodeUtf8Lossy, OneReplacementPerMaximalInvalidSubpart) {
  struct Case {
    std::string_view bytes;
    std::string expected;
  };
  const std::string r1 = replacements(1);
  const std::string r2 = replacements(2);
  const std::string r3 = replacements(3);
  const std::string r4 = replacements(4);
  const Case cases[] = {
      // Continuation bytes with no start.
      {"\x80", r1},
      {"\xBF\x80", r2},
      {"a\x80z", "a" + r1 + "z"},
      // Truncated sequences: what was there of the start counts once.
      {"\xC3", r1},
      {"\xE2\x82", r1},
      {"\xF0\x9F\x98", r1},
      {"\xF4\x8F\xBF", r1},
      {"a\xE2\x82", "a" + r1},
      {"\xE2\x82z", r1 + "z"},
      {"\xC3\xC3\xA9", r1 + "\u00e9"},
      {"\xF0\x9F\x98\xE2\x82\xAC", r1 + "\u20ac"},
      {"\xE1\x80\xC0", r2},
      // Overlong forms: the start byte is invalid (C0, C1) or its second byte is out of range.
      {"\xC0\x80", r2},
      {"\xC1\xBF", r2},
      {"\xE0\x80\x80", r3},
      {"\xE0\x9F\xBF", r3},
      {"\xF0\x80\x80\x80", r4},
      {"\xF0\x8F\xBF\xBF", r4},
      // Surrogates, alone, paired, and after valid text.
      {"\xED\xA0\x80", r3},
      {"\xED\xBF\xBF", r3},
      {"\xED\xA0\xBD\xED\xB8\x80", replacements(6)},
      {"f32\xED\xB2\x80", "f32" + r3},
      // Beyond U+10FFFF.
      {"\xF4\x90\x80\x80", r4},
      {"\xF7\xBF\xBF\xBF", r4},
      // Bytes that never occur in UTF-8.
      {"\xF5", r1},
      {"\xFE", r1},
      {"\xFF", r1},
      {"\xFE\xFF", r2},
      {"\xF8\x88\x80\x80\x80", replacements(5)},
      {"\xFC\x84\x80\x80\x80\x80", replacements(6)},
      // The example of the Unicode Standard: F1 80 80 | E1 80 | C2 | 80 | 80 BF.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r3 + "b" + r1 + "c" + r2 + "d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decoded(c.bytes), c.expected) << "bytes: " << hex_bytes(c.bytes);
  }
}

// What "surrogatepass" makes of every lone surrogate: three replacement characters each.
TEST(DecodeUtf8Lossy, EveryEncodedSurrogateGivesThreeReplacements) {
  const std::string expected = replacements(3);
  for (char32_t c = 0xD800; c <= 0xDFFF; ++c) {
    const std::string bytes = utf8(c);
    if (decoded(bytes) != expected) {
      ADD_FAILURE() << "bytes " << hex_bytes(bytes) << " gave " << hex_bytes(decoded(bytes));
      break;
    }
  }
}

}  // namespace
}  // namespace quilt::binding
