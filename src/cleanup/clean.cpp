// The optional tidy-up of a finished transcript.
#include <algorithm>
#include <array>

#include "cleanup/chars.hpp"
#include "cleanup/cleanup.hpp"
#include "cleanup/word_search.hpp"

namespace cleanup {

namespace {

// Hesitation sounds, compared with the lower-cased core of a word.
constexpr std::array<std::string_view, 14> kFillerWords = {
    "um", "uh", "hm", "mm", "ah", "er", "eh", "erm", "uhh", "umm", "hmm", "uhm", "mhm", "mmm",
};

// The word without its non-alphanumeric characters at both ends (its core before lowering).
std::string_view core_span(std::string_view word) {
  size_t b = 0;
  while (b < word.size()) {
    chars::Char c = chars::at(word, b);
    if (chars::is_alphanumeric(c)) break;
    b += c.len;
  }
  size_t e = word.size();
  while (e > b) {
    chars::Char c = chars::before(word, e);
    if (chars::is_alphanumeric(c)) break;
    e -= c.len;
  }
  return word.substr(b, e - b);
}

bool is_filler(std::string_view word) {
  std::string_view core = core_span(word);
  // Lower-casing never makes fewer characters, so a core of more than three characters is no
  // filler; most words are passed over without building their lower case.
  if (core.empty() || chars::count(core) > 3) return false;
  return std::find(kFillerWords.begin(), kFillerWords.end(), chars::lower(core)) != kFillerWords.end();
}

}  // namespace

std::string clean(std::string_view text, const PairList& dictionary) {
  std::string s = strip_hallucinations(chars::trim(text));

  detail::WordReplacer dict(std::move(s));
  for (const auto& [heard, correct] : dictionary) {
    if (heard.empty()) continue;
    dict.replace(heard, correct);
  }
  s = std::move(dict).take();

  // Words are runs of non-whitespace; fillers go whole, with the marks stuck to them, and the
  // rest is joined by single spaces.
  std::string joined;
  joined.reserve(s.size());
  std::string_view v = s;
  size_t i = 0;
  while (i < v.size()) {
    chars::Char c = chars::at(v, i);
    if (chars::is_white_space(c)) {
      i += c.len;
      continue;
    }
    size_t start = i;
    while (i < v.size()) {
      c = chars::at(v, i);
      if (chars::is_white_space(c)) break;
      i += c.len;
    }
    std::string_view word = v.substr(start, i - start);
    if (is_filler(word)) continue;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }

  return capitalize_first(collapse_space_before_punct(joined));
}

}  // namespace cleanup
