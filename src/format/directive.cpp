#include "format/directive.hpp"

#include <algorithm>
#include <array>

#include "cleanup/chars.hpp"
#include "cleanup/cleanup.hpp"

namespace format {

namespace {

namespace ch = cleanup::chars;

// Seven verb forms times the pronouns it, that, this; each phrase ends in a blank.
constexpr std::array<std::string_view, 21> kTriggers = {
    "make it ",         "make that ",        "make this ",        "turn it into ",    "turn that into ",
    "turn this into ",  "turn it to ",       "turn that to ",     "turn this to ",    "convert it into ",
    "convert that into ", "convert this into ", "convert it to ",   "convert that to ", "convert this to ",
    "format it as ",    "format that as ",   "format this as ",   "rewrite it as ",   "rewrite that as ",
    "rewrite this as ",
};

constexpr std::array<std::string_view, 24> kKeywords = {
    "bullet", "bullets", "casual",   "chat",       "concise", "email",  "english",      "formal",
    "friendly", "informal", "list",  "longer",     "message", "paragraph", "paragraphs", "points",
    "polite", "professional", "short", "shorter",  "summarize", "summary", "tweet",      "urdu",
};

constexpr size_t kMaxInstructionBytes = 60;

// Marks that may close a take or the dictation before a trigger phrase.
bool is_end_mark(ch::Char c) {
  if (!c.valid) return false;
  switch (c.cp) {
    case U'!':
    case U',':
    case U'.':
    case U'?':
    case 0x060C:  // ARABIC COMMA
    case 0x061B:  // ARABIC SEMICOLON
    case 0x061F:  // ARABIC QUESTION MARK
    case 0x06D4:  // ARABIC FULL STOP
      return true;
    default:
      return false;
  }
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lo(x) == lo(y);
         });
}

// " and" at the end, or the whole prefix "and" (ASCII case ignored).
bool ends_in_and(std::string_view p) {
  if (iequals_ascii(p, "and")) return true;
  return p.size() >= 4 && p[p.size() - 4] == ' ' && iequals_ascii(p.substr(p.size() - 3), "and");
}

// The dictation made from the prefix before a trigger phrase.
std::string_view dictation_of(std::string_view prefix) {
  std::string_view d = prefix;
  if (iequals_ascii(d, "and")) {
    d = {};
  } else if (ends_in_and(d)) {
    d.remove_suffix(4);
  }
  while (!d.empty()) {
    if (d.back() == ',') {
      d.remove_suffix(1);
    } else if (d.size() >= 2 && d.substr(d.size() - 2) == "\xD8\x8C") {  // ARABIC COMMA
      d.remove_suffix(2);
    } else {
      break;
    }
  }
  return ch::trim(d);
}

}  // namespace

bool has_directive_keyword(std::string_view instruction) {
  size_t i = 0;
  while (i < instruction.size()) {
    ch::Char c = ch::at(instruction, i);
    if (ch::is_white_space(c)) {
      i += c.len;
      continue;
    }
    size_t start = i;
    while (i < instruction.size() && !ch::is_white_space(c = ch::at(instruction, i))) i += c.len;
    std::string_view word = instruction.substr(start, i - start);
    size_t b = 0;
    while (b < word.size() && !ch::is_alphanumeric(ch::at(word, b))) b += ch::at(word, b).len;
    size_t e = word.size();
    while (e > b && !ch::is_alphanumeric(ch::before(word, e))) e -= ch::before(word, e).len;
    const std::string lowered = ch::lower(word.substr(b, e - b));
    if (std::find(kKeywords.begin(), kKeywords.end(), lowered) != kKeywords.end()) return true;
  }
  return false;
}

std::optional<Directive> detect_directive(std::string_view text) {
  const std::string stripped = cleanup::strip_hallucinations(text);
  std::string_view s = ch::trim_end(stripped);
  while (!s.empty()) {
    ch::Char c = ch::before(s, s.size());
    if (!is_end_mark(c)) break;
    s.remove_suffix(c.len);
  }
  if (s.empty()) return std::nullopt;

  std::optional<size_t> best_pos;
  std::optional<Directive> best;
  for (std::string_view phrase : kTriggers) {
    // Only the last occurrence of each phrase is examined; there is no word-boundary test.
    const std::optional<size_t> pos = cleanup::rfind_ci_ascii(s, phrase);
    if (!pos) continue;
    const std::string_view instruction = ch::trim(s.substr(*pos + phrase.size()));
    if (instruction.empty() || instruction.size() > kMaxInstructionBytes ||
        instruction.find_first_of(".!?") != std::string_view::npos) {
      continue;
    }
    // Ordinary speech can hold a trigger phrase ("we have to make it happen"): unless the
    // phrase opens the take, follows a mark or follows "and", the instruction must name a style.
    const std::string_view prefix = ch::trim_end(s.substr(0, *pos));
    const bool plain = prefix.empty() || is_end_mark(ch::before(prefix, prefix.size())) || ends_in_and(prefix);
    if (!plain && !has_directive_keyword(instruction)) continue;

    const std::string_view dictation = dictation_of(prefix);
    Directive candidate;
    if (dictation.empty()) {
      if (!has_directive_keyword(instruction)) continue;
      candidate = Standalone{std::string(instruction)};
    } else {
      candidate = Inline{std::string(dictation), std::string(instruction)};
    }
    // The phrase that starts latest wins; at the same start, the earlier one in the table.
    if (!best_pos || *pos > *best_pos) {
      best_pos = pos;
      best = std::move(candidate);
    }
  }
  return best;
}

}  // namespace format
