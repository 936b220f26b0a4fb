#pragma once
// How the text stage sees characters. Decoding never fails: a byte that does not begin a
// well-formed UTF-8 sequence is a character of its own, neither whitespace nor alphanumeric, and
// it is copied through untouched by every case mapping. The Unicode properties and the case
// mappings come from ICU's root-locale data, never from the process locale.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cleanup::chars {

// One character of a text: a scalar value, or one byte that is not well-formed UTF-8.
struct Char {
  char32_t cp;  // the scalar value; for an invalid byte, the byte's own value
  uint8_t len;  // bytes it takes in the text, 1 to 4
  bool valid;
};

namespace detail {
Char decode_multibyte(std::string_view s, size_t i);
}

// The character that begins at byte i (i < s.size()).
inline Char at(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return Char{b, 1, true};
  return detail::decode_multibyte(s, i);
}

// The character that ends at byte i (0 < i <= s.size()).
Char before(std::string_view s, size_t i);

bool is_white_space(Char c);
bool is_alphanumeric(Char c);

// The two sets of marks the whole text stage works with: ten marks that count as punctuation,
// five of which end a sentence.
inline bool is_punct(char32_t cp) {
  switch (cp) {
    case U',':
    case U'.':
    case U'!':
    case U'?':
    case U':':
    case U';':
    case 0x060C:  // ARABIC COMMA
    case 0x061B:  // ARABIC SEMICOLON
    case 0x061F:  // ARABIC QUESTION MARK
    case 0x06D4:  // ARABIC FULL STOP
      return true;
    default:
      return false;
  }
}
inline bool is_sentence_end(char32_t cp) {
  return cp == U'.' || cp == U'!' || cp == U'?' || cp == 0x061F || cp == 0x06D4;
}
inline bool is_punct(Char c) { return c.valid && is_punct(c.cp); }
inline bool is_sentence_end(Char c) { return c.valid && is_sentence_end(c.cp); }

// Single-character mappings without context (full mappings: the result may be several
// characters). An invalid byte maps to itself.
void append_lower(Char c, std::string& out);
void append_upper(Char c, std::string& out);

// The lower case of a whole text (full mappings with the final-sigma rule).
std::string lower(std::string_view text);

std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);

// Number of characters (scalar values and invalid bytes).
size_t count(std::string_view text);

// UTF-8 of one scalar value.
void append_utf8(char32_t cp, std::string& out);

}  // namespace cleanup::chars
