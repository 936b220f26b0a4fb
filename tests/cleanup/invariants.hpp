/*
 * Runs the text functions on any input and compares what comes back with properties that can be
 * stated without knowing the right answer, such as a second run changing nothing. Where a check
 * walks a text, it mostly goes character by character through ch::at. No state is kept, so the
 * checks can run in any order; those of the small helper functions are bundled in
 * check_primitives, while the ones for whole stages are called on their own.
 */
#pragma once
// What must hold for every input of the text stage, whatever its bytes. Each check returns an
// empty text when all is well, else what went wrong. Shared by the generated-input tests and
// the fuzz targets.
#include <string>
#include <string_view>

#include "cleanup/chars.hpp"
#include "cleanup/cleanup.hpp"

namespace cleanup_invariants {

namespace ch = cleanup::chars;

// Looks at the first character only. An empty text gives false, which lets check_commands accept
// blank lines.
inline bool starts_with_space_or_mark(std::string_view s) {
  if (s.empty()) return false;
  ch::Char c = ch::at(s, 0);
  return ch::is_white_space(c) || ch::is_punct(c);
}

inline bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    ch::Char c = ch::at(s, i);
    if (!c.valid) return false;
    // The walk ends only if ch::at reports a length of at least 1. The other loops here rely on
    // that for malformed bytes too, since they do not stop at them.
    i += c.len;
  }
  return true;
}

inline std::string check_strip(std::string_view in) {
  const std::string_view trimmed = ch::trim(in);
  const std::string r = cleanup::strip_hallucinations(in);
  // substr cuts its length to what is there, so a result longer than the trimmed input compares
  // unequal instead of throwing: "ab" against "abc" is a failure.
  if (trimmed.substr(0, r.size()) != r) return "strip_hallucinations: not a prefix of the trimmed input";
  if (cleanup::strip_hallucinations(r) != r) return "strip_hallucinations: a second run changed the text";
  return {};
}

inline std::string check_segment(std::string_view in) {
  const std::string seg = cleanup::strip_segment_hallucinations(in);
  // Empty is accepted for any input, because a segment may be dropped whole. What is kept must
  // match the other function exactly.
  if (!seg.empty() && seg != cleanup::strip_hallucinations(in)) {
    return "strip_segment_hallucinations: neither empty nor the stripped text";
  }
  if (cleanup::strip_segment_hallucinations(seg) != seg) return "strip_segment_hallucinations: a second run changed it";
  return {};
}

inline std::string check_clean(std::string_view in, const cleanup::PairList& dictionary) {
  const std::string r = cleanup::clean(in, dictionary);
  if (ch::trim(r) != r) return "clean: not trimmed";
  for (size_t i = 0; i < r.size();) {
    ch::Char c = ch::at(r, i);
    if (ch::is_white_space(c)) {
      if (c.cp != U' ') return "clean: whitespace other than a space";
      // c is a one-byte space by now, so the next character starts at i + 1. The size test keeps
      // that read inside the text.
      if (i + 1 < r.size() && r[i + 1] == ' ') return "clean: two spaces in a row";
      if (i + 1 < r.size() && ch::is_punct(ch::at(r, i + 1))) return "clean: a space before a mark";
    }
    i += c.len;
  }
  return {};
}

inline std::string check_commands(std::string_view in) {
  const std::string r = cleanup::apply_commands(in);
  if (!r.empty() && (r.front() == '\n' || r.back() == '\n')) return "apply_commands: line break at an end";
  size_t start = 0;
  // start may equal the size, which substr allows: an empty result is checked once as a single
  // empty line. "a\n\nb" is checked as "a", "" and "b".
  while (start <= r.size()) {
    size_t nl = r.find('\n', start);
    std::string_view line = std::string_view(r).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (starts_with_space_or_mark(line)) return "apply_commands: a line starts with whitespace or a mark";
    if (ch::trim_end(line) != line) return "apply_commands: a line ends in whitespace";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return {};
}

inline std::string check_snippets(std::string_view in, const cleanup::PairList& snippets) {
  const std::string r = cleanup::apply_snippets(in, snippets);
  if (snippets.empty() && r != in) return "apply_snippets: changed the text without snippets";
  // Bad bytes that come in may come out again, so the result must be valid only if the input and
  // both halves of each pair are.
  bool all_valid = valid_utf8(in);
  for (const auto& [t, e] : snippets) all_valid = all_valid && valid_utf8(t) && valid_utf8(e);
  if (all_valid && !valid_utf8(r)) return "apply_snippets: broke a character apart";
  return {};
}

inline std::string check_is_boundary(std::string_view text) {
  // At every character boundary it agrees with its definition.
  for (size_t i = 0; i <= text.size();) {
    // Both ends count as boundaries, and testing them first keeps ch::before and ch::at from being
    // asked about a missing neighbour. In "ab c", position 1 lies between two letters and is none;
    // position 2 is one.
    bool want = i == 0 || i == text.size() ||
                !(ch::is_alphanumeric(ch::before(text, i)) && ch::is_alphanumeric(ch::at(text, i)));
    if (cleanup::is_boundary(text, i) != want) return "is_boundary disagrees at " + std::to_string(i);
    if (i == text.size()) break;
    i += ch::at(text, i).len;
  }
  return {};
}

inline std::string check_rfind(std::string_view text, std::string_view needle) {
  auto p = cleanup::rfind_ci_ascii(text, needle);
  // A missing match is accepted as it is; only a reported position is verified.
  if (!p) return {};
  // Has to come before the loop, which indexes text on the strength of it.
  if (*p + needle.size() > text.size()) return "rfind_ci_ascii: match runs past the end";
  // Folds only A to Z, for instance 65 to 97. Bytes of longer characters must be equal as they
  // are.
  auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (size_t k = 0; k < needle.size(); ++k) {
    if (lo(text[*p + k]) != lo(needle[k])) return "rfind_ci_ascii: reported a non-match";
  }
  // Searching again one byte further on also finds overlapping matches: for "aa" in "aaa" the
  // answer must be 1, not 0.
  if (cleanup::rfind_ci_ascii(text.substr(*p + 1), needle)) return "rfind_ci_ascii: not the last occurrence";
  return {};
}

inline std::string check_replace(std::string_view text, std::string_view word, std::string_view repl) {
  const std::string replaced = cleanup::replace_word_ci(text, word, repl);
  // The word's own validity is not a condition: even a word that is a stray piece of a character
  // must not split one in the text.
  if (valid_utf8(text) && valid_utf8(repl) && !valid_utf8(replaced)) return "replace_word_ci: broke a character apart";
  if (cleanup::replace_word_ci(text, "", repl) != text) return "replace_word_ci: empty word changed the text";
  return {};
}

inline std::string check_capitalize(std::string_view text) {
  const std::string cap = cleanup::capitalize_first(text);
  if (text.empty()) return cap.empty() ? "" : "capitalize_first: made text from nothing";
  std::string_view rest = text.substr(ch::at(text, 0).len);
  // Compared from the end, because the new first character may take a different number of bytes.
  // The size test comes first, as the unsigned subtraction would wrap.
  if (cap.size() < rest.size() || std::string_view(cap).substr(cap.size() - rest.size()) != rest) {
    return "capitalize_first: changed more than the first character";
  }
  return {};
}

inline std::string check_normalize(std::string_view text) {
  const std::string norm = cleanup::normalize_phrase(text);
  if (!norm.empty() && !ch::is_alphanumeric(ch::at(norm, 0))) return "normalize_phrase: starts with a non-alphanumeric";
  return {};
}

inline std::string check_sentence_start(std::string_view text) {
  const size_t s = cleanup::trailing_sentence_start(text);
  if (s > text.size()) return "trailing_sentence_start: past the end";
  // Position 0 needs no sentence end before it, as the text itself starts there.
  if (s > 0 && !ch::is_sentence_end(ch::before(text, s))) return "trailing_sentence_start: not after a sentence end";
  return {};
}

inline std::string check_collapse(std::string_view text) {
  const std::string collapsed = cleanup::collapse_space_before_punct(text);
  std::string a;
  std::string b;
  for (char c : text) {
    if (c != ' ') a.push_back(c);
  }
  for (char c : collapsed) {
    if (c != ' ') b.push_back(c);
  }
  // With the spaces taken out, both must be the same bytes in the same order: "a ,b" and "a,b"
  // both give "a,b".
  if (a != b) return "collapse_space_before_punct: removed more than spaces";
  // Going byte by byte is enough, since in UTF-8 the space byte never occurs inside a longer
  // character.
  for (size_t i = 0; i + 1 < collapsed.size(); ++i) {
    if (collapsed[i] == ' ' && ch::is_punct(ch::at(collapsed, i + 1))) return "collapse_space_before_punct: space left";
  }
  return {};
}

// All the primitives on one text and one word.
inline std::string check_primitives(std::string_view text, std::string_view word, std::string_view repl) {
  // All seven checks run before the loop looks at the first result; the earliest failure in this
  // order is the one reported.
  for (std::string failure : {check_is_boundary(text), check_rfind(text, word), check_replace(text, word, repl),
                              check_capitalize(text), check_normalize(text), check_sentence_start(text),
                              check_collapse(text)}) {
    if (!failure.empty()) return failure;
  }
  return {};
}

}  // namespace cleanup_invariants
