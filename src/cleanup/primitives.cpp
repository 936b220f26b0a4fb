// The matching primitives the rest of the text stage is built from.
#include "cleanup/chars.hpp"
#include "cleanup/cleanup.hpp"
#include "cleanup/word_search.hpp"

namespace cleanup {

using chars::Char;

bool is_punct(char32_t cp) { return chars::is_punct(cp); }
bool is_sentence_end(char32_t cp) { return chars::is_sentence_end(cp); }

// Offsets are in bytes and must fall between whole characters, since the ones on either side are
// decoded. Both ends of the text count as boundaries, and inside it one side that is not
// alphanumeric is enough: in "cat's" offset 3 is a boundary, offset 2 is not.
bool is_boundary(std::string_view text, size_t index) {
  if (index == 0 || index >= text.size()) return true;
  return !(chars::is_alphanumeric(chars::before(text, index)) && chars::is_alphanumeric(chars::at(text, index)));
}

namespace {

constexpr unsigned char ascii_lower(unsigned char b) {
  return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b + 32) : b;
}

}  // namespace

// Only A to Z are folded, so other bytes must be equal. Folding keeps lengths, which makes the
// result a valid offset into the haystack as given.
std::optional<size_t> rfind_ci_ascii(std::string_view haystack, std::string_view needle) {
  if (needle.empty() || needle.size() > haystack.size()) return std::nullopt;
  const auto* h = reinterpret_cast<const unsigned char*>(haystack.data());
  const auto* nd = reinterpret_cast<const unsigned char*>(needle.data());
  const unsigned char first = ascii_lower(nd[0]);
  // Runs from the last possible start down to 0: for sizes 5 and 2 the first i tested is 3. The
  // size check above keeps the subtraction from wrapping.
  for (size_t i = haystack.size() - needle.size() + 1; i-- > 0;) {
    if (ascii_lower(h[i]) != first) continue;
    size_t k = 1;
    while (k < needle.size() && ascii_lower(h[i + k]) == ascii_lower(nd[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::nullopt;
}

std::string replace_word_ci(std::string_view text, std::string_view word, std::string_view replacement) {
  std::string needle = detail::needle_of(word);
  // replace_needle reads the needle's first byte, so an empty one must stop here.
  if (needle.empty()) return std::string(text);
  return detail::replace_needle(text, needle, replacement);
}

std::string capitalize_first(std::string_view text) {
  std::string out;
  if (text.empty()) return out;
  out.reserve(text.size() + 2);
  Char c = chars::at(text, 0);
  chars::append_upper(c, out);
  // Skips the length of the source character, as its upper case may take a different number of
  // bytes.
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
  // Text without a letter or digit leaves b at the end, so this loop does not run and the result
  // is empty. Marks between words stay.
  while (e > b) {
    Char c = chars::before(t, e);
    if (chars::is_alphanumeric(c)) break;
    e -= c.len;
  }
  return chars::lower(t.substr(b, e - b));
}

// First steps back over closing marks and white space, then to the mark before them. "Hi. Thanks!"
// gives 3, just after the full stop, so the slice still begins with a space. Without an earlier
// mark the answer is 0.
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
    // Plain ASCII that is no mark is copied in one piece.
    size_t run = i;
    while (run < text.size()) {
      auto b = static_cast<unsigned char>(text[run]);
      if (b >= 0x80 || chars::is_punct(b)) break;
      ++run;
    }
    out.append(text.substr(i, run - i));
    i = run;
    if (i >= text.size()) break;
    Char c = chars::at(text, i);
    // Spaces before the mark were already copied with the run, so they are taken back off the
    // output: "a  ," becomes "a,". Other white space stays.
    if (chars::is_punct(c)) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
    }
    out.append(text.substr(i, c.len));
    i += c.len;
  }
  return out;
}

}  // namespace cleanup
