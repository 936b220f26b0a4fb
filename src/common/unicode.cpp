/*
 * Answers character questions and changes case through ICU. trim scans the UTF-8 bytes in place
 * and returns a view into the caller's text, while the case functions convert to UTF-16 and back
 * and return new strings.
 */
#include "common/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

// ICU's UTF-8 macros are written with C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace tindrelow::unicode {

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0; }

bool is_alphanumeric(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) != 0 ||
         u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string_view trim(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto n = static_cast<int32_t>(text.size());
  int32_t b = 0;
  while (b < n) {
    int32_t i = b;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // U8_NEXT gives a negative c for an ill-formed sequence; that ends the scan, so broken bytes
    // stay in the result.
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    b = i;
  }
  int32_t e = n;
  // The backward scan stops at b: for text that is all white space b already equals n, and the
  // result is empty.
  while (e > b) {
    int32_t i = e;
    UChar32 c;
    U8_PREV(s, b, i, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    e = i;
  }
  return text.substr(static_cast<size_t>(b), static_cast<size_t>(e - b));
}

namespace {
icu::UnicodeString from_utf8(std::string_view t) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(t.data(), static_cast<int32_t>(t.size())));
}
}  // namespace

std::string to_lower(std::string_view text) {
  icu::UnicodeString u = from_utf8(text);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string to_upper(std::string_view text) {
  icu::UnicodeString u = from_utf8(text);
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace tindrelow::unicode
