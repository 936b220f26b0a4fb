#include "cleanup/chars.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>

// ICU's UTF-16 macros are written with C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wconversion"

namespace cleanup::chars {

namespace {

// The root locale: case mappings without any language's special rules.
constexpr const char* kRoot = "";

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Char detail::decode_multibyte(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t left = s.size() - i;
  const unsigned char b0 = p[0];
  const Char invalid{b0, 1, false};
  // Well-formed sequences as Unicode defines them: no overlong forms, no surrogates,
  // nothing above U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !is_cont(p[1])) return invalid;
    return Char{static_cast<char32_t>(((b0 & 0x1Fu) << 6) | (p[1] & 0x3Fu)), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return invalid;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || !is_cont(p[2])) return invalid;
    return Char{static_cast<char32_t>(((b0 & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu)), 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return invalid;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi || !is_cont(p[2]) || !is_cont(p[3])) return invalid;
    return Char{static_cast<char32_t>(((b0 & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
                                      (p[3] & 0x3Fu)),
                4, true};
  }
  return invalid;
}

Char before(std::string_view s, size_t i) {
  // Walk back to the nearest byte that is not a continuation byte; the character ends at i
  // only when a well-formed sequence starting there is exactly that long. Otherwise the byte
  // just before i stands alone, which agrees with decoding the text from its start.
  for (size_t k = 1; k <= 4 && k <= i; ++k) {
    auto b = static_cast<unsigned char>(s[i - k]);
    if (is_cont(b)) continue;
    Char c = at(s, i - k);
    if (c.valid && c.len == k) return c;
    break;
  }
  return Char{static_cast<unsigned char>(s[i - 1]), 1, false};
}

namespace {

bool icu_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0; }

bool icu_alphanumeric(char32_t cp) {
  auto u = static_cast<UChar32>(cp);
  return u_isUAlphabetic(u) != 0 || (U_GET_GC_MASK(u) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

// ICU's answers for the characters of two bytes or less (Latin, Greek, Cyrillic, Arabic,
// Hebrew and more), looked up once: the text stage asks about every character several times.
struct SmallTable {
  struct Entry {
    bool white;
    bool alnum;
    uint8_t lower_len;
    char lower[3];  // UTF-8 of the simple lower case (at most three bytes below U+0800)
  };
  std::array<Entry, 0x800> e{};
};

void append_utf8_to(char32_t cp, char* out, uint8_t& len);

const SmallTable& small_table() {
  static const SmallTable t = [] {
    SmallTable table;
    for (char32_t cp = 0; cp < 0x800; ++cp) {
      auto& en = table.e[cp];
      en.white = icu_white_space(cp);
      en.alnum = icu_alphanumeric(cp);
      append_utf8_to(static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))), en.lower, en.lower_len);
    }
    return table;
  }();
  return t;
}

void append_utf8_to(char32_t cp, char* out, uint8_t& len) {
  std::string s;
  append_utf8(cp, s);
  len = static_cast<uint8_t>(std::min<size_t>(s.size(), 3));
  for (size_t i = 0; i < len; ++i) out[i] = s[i];
}

}  // namespace

bool is_white_space(Char c) {
  if (!c.valid) return false;
  if (c.cp < 0x80) return c.cp == 0x20 || (c.cp >= 0x09 && c.cp <= 0x0D);
  if (c.cp < 0x800) return small_table().e[c.cp].white;
  return icu_white_space(c.cp);
}

bool is_alphanumeric(Char c) {
  if (!c.valid) return false;
  if (c.cp < 0x80) {
    return (c.cp >= '0' && c.cp <= '9') || (c.cp >= 'a' && c.cp <= 'z') || (c.cp >= 'A' && c.cp <= 'Z');
  }
  if (c.cp < 0x800) return small_table().e[c.cp].alnum;
  return icu_alphanumeric(c.cp);
}

void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void append_lower(Char c, std::string& out) {
  if (!c.valid) {
    out.push_back(static_cast<char>(c.cp));
    return;
  }
  if (c.cp < 0x80) {
    out.push_back(static_cast<char>(c.cp >= 'A' && c.cp <= 'Z' ? c.cp + 32 : c.cp));
    return;
  }
  // In the root locale the full lower-case mapping of a lone character equals the simple one
  // for every character but U+0130, which becomes "i" with a combining dot above. The simple
  // mapping is much cheaper, and this runs for every character a word search looks at.
  if (c.cp == 0x0130) {
    out.append("i\xCC\x87");
    return;
  }
  if (c.cp < 0x800) {
    const auto& en = small_table().e[c.cp];
    out.append(en.lower, en.lower_len);
    return;
  }
  append_utf8(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c.cp))), out);
}

void append_upper(Char c, std::string& out) {
  if (!c.valid) {
    out.push_back(static_cast<char>(c.cp));
    return;
  }
  if (c.cp < 0x80) {
    out.push_back(static_cast<char>(c.cp >= 'a' && c.cp <= 'z' ? c.cp - 32 : c.cp));
    return;
  }
  std::array<UChar, 2> src{};
  int32_t n = 0;
  U16_APPEND_UNSAFE(src.data(), n, static_cast<UChar32>(c.cp));
  std::array<UChar, 8> dst{};
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = u_strToUpper(dst.data(), static_cast<int32_t>(dst.size()), src.data(), n, kRoot, &status);
  if (U_FAILURE(status) || len <= 0) {
    append_utf8(c.cp, out);
    return;
  }
  for (int32_t k = 0; k < len;) {
    UChar32 u;
    U16_NEXT_UNSAFE(dst.data(), k, u);
    append_utf8(static_cast<char32_t>(u), out);
  }
}

namespace {

void lower_valid_run(std::string_view run, std::string& out) {
  bool ascii = true;
  for (char ch : run) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    for (char ch : run) out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch);
    return;
  }
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower(kRoot, 0, icu::StringPiece(run.data(), static_cast<int32_t>(run.size())), sink, nullptr,
                            status);
  if (U_FAILURE(status)) out.append(run);
}

}  // namespace

std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // ICU maps well-formed runs (it needs the context for the final sigma); invalid bytes between
  // them are copied as they are.
  size_t run = 0;
  size_t i = 0;
  while (i < text.size()) {
    Char c = at(text, i);
    if (!c.valid) {
      lower_valid_run(text.substr(run, i - run), out);
      out.push_back(text[i]);
      run = i + 1;
    }
    i += c.len;
  }
  lower_valid_run(text.substr(run), out);
  return out;
}

std::string_view trim_end(std::string_view text) {
  size_t e = text.size();
  while (e > 0) {
    Char c = before(text, e);
    if (!is_white_space(c)) break;
    e -= c.len;
  }
  return text.substr(0, e);
}

std::string_view trim(std::string_view text) {
  size_t b = 0;
  while (b < text.size()) {
    Char c = at(text, b);
    if (!is_white_space(c)) break;
    b += c.len;
  }
  return trim_end(text.substr(b));
}

size_t count(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += at(text, i).len) ++n;
  return n;
}

}  // namespace cleanup::chars
