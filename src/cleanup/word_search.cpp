#include "cleanup/word_search.hpp"

#include <string.h>

#include <array>
#include <cstring>

#include "cleanup/chars.hpp"
#include "cleanup/cleanup.hpp"

namespace cleanup::detail {

namespace {

using chars::Char;

constexpr unsigned char ascii_lower(unsigned char b) {
  return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b + 32) : b;
}

// Matching treats final and non-final small sigma as one letter: the word is lower-cased as a
// whole text (a closing capital sigma becomes final sigma) but the text one character at a
// time (where it becomes non-final), so without this a dictionary entry ending in a capital
// sigma could never match the very word it names.
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kSigma = 0x03C3;

void fold_sigma(std::string& s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == '\xCF' && s[i + 1] == '\x82') s[i + 1] = '\x83';
  }
}

void append_search_lower(Char c, std::string& out) {
  if (c.valid && c.cp == kFinalSigma) c.cp = kSigma;
  chars::append_lower(c, out);
}

// Length in bytes of the text characters from i whose single-character lower cases spell the
// needle exactly (ending at the end of one character's lower case); 0 when they do not.
size_t match_at(std::string_view text, size_t i, std::string_view needle) {
  size_t j = 0;
  size_t k = i;
  std::string low;
  while (j < needle.size()) {
    if (k >= text.size()) return 0;
    auto b = static_cast<unsigned char>(text[k]);
    if (b < 0x80) {
      if (ascii_lower(b) != static_cast<unsigned char>(needle[j])) return 0;
      ++j;
      ++k;
      continue;
    }
    Char c = chars::at(text, k);
    low.clear();
    append_search_lower(c, low);
    if (low.size() > needle.size() - j || needle.compare(j, low.size(), low) != 0) return 0;
    j += low.size();
    k += c.len;
  }
  return k - i;
}

}  // namespace

std::string needle_of(std::string_view word) {
  std::string needle = chars::lower(word);
  fold_sigma(needle);
  return needle;
}

std::string replace_needle(std::string_view text, std::string_view needle, std::string_view replacement,
                           bool* replaced) {
  if (replaced) *replaced = false;
  // Only a byte that may start a match is looked at closely: an ASCII byte whose lower case is
  // the needle's first byte, and the first byte of a non-ASCII character when that character's
  // lower case can begin the needle: when the needle begins with a non-ASCII character, or with
  // "i" or "k" (the lower cases of U+0130 and U+212A, the only non-ASCII characters that
  // lower-case to ASCII). The scan over the rest is a table lookup per byte.
  const auto n0 = static_cast<unsigned char>(needle[0]);
  const bool non_ascii_may_start = n0 >= 0x80 || n0 == 'i' || n0 == 'k';
  std::array<bool, 256> candidate{};
  for (unsigned b = 0; b < 256; ++b) {
    candidate[b] = b >= 0x80 ? non_ascii_may_start : ascii_lower(static_cast<unsigned char>(b)) == n0;
  }
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && !candidate[static_cast<unsigned char>(text[i])]) ++i;
    if (i >= n) break;
    // Every byte the scan stops at starts a character: ASCII bytes always do, and when
    // non-ASCII bytes are candidates too, a well-formed sequence is stepped over whole below.
    const uint8_t len = chars::at(text, i).len;
    size_t m = match_at(text, i, needle);
    if (m > 0 && is_boundary(text, i) && is_boundary(text, i + m)) {
      out.append(text.substr(copied, i - copied));
      out.append(replacement);
      if (replaced) *replaced = true;
      i += m;
      copied = i;
      continue;
    }
    i += len;
  }
  out.append(text.substr(copied));
  return out;
}

void WordReplacer::replace(std::string_view word, std::string_view replacement) {
  std::string needle = needle_of(word);
  if (needle.empty()) return;
  // A match is a run of whole characters whose lower cases spell the needle, so it shows up as
  // a substring of the text with each character lowered alone.
  if (!form_current_) {
    form_.clear();
    form_.reserve(text_.size());
    form_.resize(text_.size());
    const auto* src = reinterpret_cast<const unsigned char*>(text_.data());
    char* dst = form_.data();
    size_t i = 0;
    size_t o = 0;
    while (i < text_.size()) {
      // ASCII, lowered without a branch per byte.
      while (i < text_.size() && src[i] < 0x80) {
        const unsigned b = src[i];
        dst[o++] = static_cast<char>(b | ((b - 'A' < 26u) << 5));
        ++i;
      }
      if (i >= text_.size()) break;
      Char c = chars::at(text_, i);
      std::string low;
      append_search_lower(c, low);
      // Room for this character's lower case and one byte for each byte still to come (ASCII
      // keeps its length; a longer lower case makes room for itself here).
      const size_t need = o + low.size() + (text_.size() - i - c.len);
      if (need > form_.size()) {
        form_.resize(need);
        dst = form_.data();
      }
      std::memcpy(dst + o, low.data(), low.size());
      o += low.size();
      i += c.len;
    }
    form_.resize(o);
    form_current_ = true;
  }
  if (::memmem(form_.data(), form_.size(), needle.data(), needle.size()) == nullptr) return;
  bool replaced = false;
  std::string next = replace_needle(text_, needle, replacement, &replaced);
  if (replaced) {
    text_ = std::move(next);
    form_current_ = false;
  }
}

}  // namespace cleanup::detail
