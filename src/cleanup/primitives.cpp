// The matching primitives the rest of the text stage is built from.
#include <array>

#include "cleanup/chars.hpp"
#include "cleanup/cleanup.hpp"

namespace cleanup {

using chars::Char;

bool is_punct(char32_t cp) { return chars::is_punct(cp); }
bool is_sentence_end(char32_t cp) { return chars::is_sentence_end(cp); }

bool is_boundary(std::string_view text, size_t index) {
  if (index == 0 || index >= text.size()) return true;
  return !(chars::is_alphanumeric(chars::before(text, index)) && chars::is_alphanumeric(chars::at(text, index)));
}

namespace {

constexpr unsigned char ascii_lower(unsigned char b) {
  return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b + 32) : b;
}

}  // namespace

std::optional<size_t> rfind_ci_ascii(std::string_view haystack, std::string_view needle) {
  if (needle.empty() || needle.size() > haystack.size()) return std::nullopt;
  const auto* h = reinterpret_cast<const unsigned char*>(haystack.data());
  const auto* nd = reinterpret_cast<const unsigned char*>(needle.data());
  const unsigned char first = ascii_lower(nd[0]);
  for (size_t i = haystack.size() - needle.size() + 1; i-- > 0;) {
    if (ascii_lower(h[i]) != first) continue;
    size_t k = 1;
    while (k < needle.size() && ascii_lower(h[i + k]) == ascii_lower(nd[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::nullopt;
}

namespace {

// Matching treats final and non-final small sigma as one letter: the word is lower-cased as a
// whole text (a closing capital sigma becomes final sigma) but the text one character at a
// time (where it becomes non-final), so without this a dictionary entry ending in a capital
// sigma could never match the very word it names.
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kSigma = 0x03C3;

void fold_sigma(std::string& needle) {
  for (size_t i = 0; i + 1 < needle.size(); ++i) {
    if (needle[i] == '\xCF' && needle[i + 1] == '\x82') needle[i + 1] = '\x83';
  }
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
    if (c.valid && c.cp == kFinalSigma) c.cp = kSigma;
    low.clear();
    chars::append_lower(c, low);
    if (low.size() > needle.size() - j || needle.compare(j, low.size(), low) != 0) return 0;
    j += low.size();
    k += c.len;
  }
  return k - i;
}

}  // namespace

std::string replace_word_ci(std::string_view text, std::string_view word, std::string_view replacement) {
  std::string needle = chars::lower(word);
  if (needle.empty()) return std::string(text);
  fold_sigma(needle);

  // Only a byte that may start a match is looked at closely: an ASCII byte whose lower case is
  // the needle's first byte, or any byte of a non-ASCII character (U+0130 and U+212A lower-case
  // to ASCII letters). The scan over the rest is a table lookup per byte.
  const auto n0 = static_cast<unsigned char>(needle[0]);
  std::array<bool, 256> candidate{};
  for (unsigned b = 0; b < 256; ++b) {
    candidate[b] = b >= 0x80 || ascii_lower(static_cast<unsigned char>(b)) == n0;
  }

  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && !candidate[static_cast<unsigned char>(text[i])]) ++i;
    if (i >= n) break;
    // Every non-ASCII byte the scan stops at starts a character: the bytes of a well-formed
    // sequence are stepped over whole below.
    const uint8_t len = chars::at(text, i).len;
    if (is_boundary(text, i)) {
      size_t m = match_at(text, i, needle);
      if (m > 0 && is_boundary(text, i + m)) {
        out.append(text.substr(copied, i - copied));
        out.append(replacement);
        i += m;
        copied = i;
        continue;
      }
    }
    i += len;
  }
  out.append(text.substr(copied));
  return out;
}

std::string capitalize_first(std::string_view text) {
  std::string out;
  if (text.empty()) return out;
  out.reserve(text.size() + 2);
  Char c = chars::at(text, 0);
  chars::append_upper(c, out);
  out.append(text.substr(c.len));
  return out;
}

std::string normalize_phrase(std::string_view text) {
  std::string_view t = chars::trim(text);
  size_t b = 0;
  while (b < t.size()) {
    Char c = chars::at(t, b);
    if (chars::is_alphanumeric(c)) break;
    b += c.len;
  }
  size_t e = t.size();
  while (e > b) {
    Char c = chars::before(t, e);
    if (chars::is_alphanumeric(c)) break;
    e -= c.len;
  }
  return chars::lower(t.substr(b, e - b));
}

size_t trailing_sentence_start(std::string_view text) {
  size_t e = text.size();
  while (e > 0) {
    Char c = chars::before(text, e);
    if (!chars::is_white_space(c) && !chars::is_sentence_end(c)) break;
    e -= c.len;
  }
  size_t k = e;
  while (k > 0) {
    Char c = chars::before(text, k);
    if (chars::is_sentence_end(c)) return k;
    k -= c.len;
  }
  return 0;
}

std::string collapse_space_before_punct(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    Char c = chars::at(text, i);
    if (chars::is_punct(c)) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
    }
    out.append(text.substr(i, c.len));
    i += c.len;
  }
  return out;
}

}  // namespace cleanup
