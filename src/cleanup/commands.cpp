// Spoken editing commands and snippet expansion.
#include <array>
#include <vector>

#include "cleanup/chars.hpp"
#include "cleanup/cleanup.hpp"
#include "cleanup/word_search.hpp"

namespace cleanup {

namespace {

struct LinePhrase {
  std::string_view phrase;
  std::string_view breaks;
};

// Spoken line phrases, applied in this order; two line breaks leave an empty line between
// paragraphs.
constexpr std::array<LinePhrase, 6> kLinePhrases = {{
    {"new paragraph", "\n\n"},
    {"next paragraph", "\n\n"},
    {"newparagraph", "\n\n"},
    {"new line", "\n"},
    {"next line", "\n"},
    {"newline", "\n"},
}};

constexpr std::string_view kScratch = "scratch that";
constexpr std::string_view kDelete = "delete that";

// Of every run of consecutive marks only the first stays.
std::string drop_mark_runs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool prev_punct = false;
  size_t i = 0;
  while (i < text.size()) {
    // ASCII that is no mark goes over in one piece.
    size_t run = i;
    while (run < text.size()) {
      auto b = static_cast<unsigned char>(text[run]);
      if (b >= 0x80 || chars::is_punct(b)) break;
      ++run;
    }
    if (run > i) {
      out.append(text.substr(i, run - i));
      prev_punct = false;
      i = run;
      if (i >= text.size()) break;
    }
    chars::Char c = chars::at(text, i);
    bool punct = chars::is_punct(c);
    if (!(punct && prev_punct)) out.append(text.substr(i, c.len));
    prev_punct = punct;
    i += c.len;
  }
  return out;
}

// Leading whitespace and marks removed, trimmed, first letter capitalised.
std::string tidy_line(std::string_view line) {
  size_t b = 0;
  while (b < line.size()) {
    chars::Char c = chars::at(line, b);
    if (!chars::is_white_space(c) && !chars::is_punct(c)) break;
    b += c.len;
  }
  return capitalize_first(chars::trim(line.substr(b)));
}

}  // namespace

std::string apply_commands(std::string_view text) {
  // Only the last scratch command counts: everything up to its end goes, in every sentence.
  std::string_view rest = text;
  std::optional<size_t> cut;
  if (auto p = rfind_ci_ascii(text, kScratch)) cut = *p + kScratch.size();
  if (auto p = rfind_ci_ascii(text, kDelete)) {
    size_t end = *p + kDelete.size();
    if (!cut || end > *cut) cut = end;
  }
  if (cut) {
    rest = chars::trim(text.substr(*cut));
    if (rest.empty()) return {};
  }

  detail::WordReplacer lines{std::string(rest)};
  for (const auto& lp : kLinePhrases) lines.replace(lp.phrase, lp.breaks);
  const std::string s = drop_mark_runs(collapse_space_before_punct(std::move(lines).take()));

  std::string joined;
  joined.reserve(s.size());
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    std::string_view line = std::string_view(s).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    joined.append(tidy_line(line));
    if (nl == std::string::npos) break;
    joined.push_back('\n');
    start = nl + 1;
  }

  size_t b = joined.find_first_not_of('\n');
  if (b == std::string::npos) return {};
  size_t e = joined.find_last_not_of('\n');
  return joined.substr(b, e - b + 1);
}

std::string apply_snippets(std::string_view text, const PairList& snippets) {
  detail::WordReplacer s{std::string(text)};
  for (const auto& [trigger, expansion] : snippets) {
    if (chars::trim(trigger).empty()) continue;
    // The settings page writes a line break in an expansion as a backslash and an n.
    std::string expanded;
    expanded.reserve(expansion.size());
    for (size_t i = 0; i < expansion.size(); ++i) {
      if (expansion[i] == '\\' && i + 1 < expansion.size() && expansion[i + 1] == 'n') {
        expanded.push_back('\n');
        ++i;
      } else {
        expanded.push_back(expansion[i]);
      }
    }
    s.replace(trigger, expanded);
  }
  return std::move(s).take();
}

}  // namespace cleanup
