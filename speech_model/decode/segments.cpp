/*
 * Builds readable text and timed segments from decoded tokens. make_result turns ids into token
 * texts, respaced text and start times; build_segments then gives each token an end time and
 * returns tokens, words or sentences. Words are formed from tokens by their leading space or
 * U+2581, and sentences from words by their punctuation, so each level takes its times from the
 * first and last item of the level below.
 */
#include "speech_model/decode/segments.hpp"

// Must come before the include: it makes the plain pcre2_ names stand for the 8-bit functions,
// which suit UTF-8 text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>

#include "common/unicode.hpp"
#include "speech_model/decode/greedy.hpp"

namespace speech_model::decode {
namespace {

// Compiled once for the process and shared read-only; each call brings its own match data.
const pcre2_code* decode_space_re() {
  static const pcre2_code* re = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // The alternatives are tried in order: white space at the very start, white space with no word
    // boundary after it, then white space before a word character. Only the last is captured,
    // which tells respace to put a space back. In "a  b" the first space is dropped and the second
    // kept, giving "a b".
    const auto* pattern = reinterpret_cast<PCRE2_SPTR>(R"(\A\s|\s\B|(\s)\b)");
    return static_cast<const pcre2_code*>(
        pcre2_compile(pattern, PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr));
  }();
  return re;
}

struct MatchDataFree {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};

bool is_blank(std::string_view text) { return tindrelow::unicode::trim(text).empty(); }

}  // namespace

std::string respace(std::string_view text) {
  const pcre2_code* re = decode_space_re();
  // A pattern that failed to compile leaves the text as it was rather than failing the
  // transcription.
  if (!re) return std::string(text);
  std::unique_ptr<pcre2_match_data, MatchDataFree> md(pcre2_match_data_create_from_pattern(re, nullptr));
  if (!md) return std::string(text);
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t start = 0;
  while (start < text.size()) {
    const int rc = pcre2_match(re, subject, text.size(), start, 0, md.get(), nullptr);
    if (rc < 0) break;  // no further match (or a subject PCRE2 refuses: keep the rest as it is)
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    // Copies the text between the previous match and this one; the matched white space itself is
    // left out.
    out.append(text.substr(copied, ov[0] - copied));
    const bool group = rc > 1 && ov[2] != PCRE2_UNSET;
    if (group) out += ' ';
    copied = ov[1];
    start = std::max(ov[1], ov[0] + 1);  // every alternative consumes a character
  }
  out.append(text.substr(copied));
  return out;
}

TimestampedResult make_result(const std::vector<int32_t>& ids, const std::vector<size_t>& frames,
                              const std::vector<std::string>& vocab) {
  TimestampedResult r;
  std::string joined;
  for (int32_t id : ids) {
    // The sign is tested first, as the cast would turn a negative id into a huge index.
    if (id < 0 || static_cast<size_t>(id) >= vocab.size()) continue;
    const std::string& tok = vocab[static_cast<size_t>(id)];
    joined += tok;
    r.tokens.push_back(tok);
  }
  // Respacing needs the joined text, because whether a space stays depends on the character after
  // it, often in the next token.
  r.text = respace(joined);
  r.timestamps = frame_times(frames);
  return r;
}

Word create_word_from_tokens(const std::vector<Token>& tokens) {
  Word w;
  std::string joined;
  for (const auto& t : tokens) joined += t.text;
  w.text = std::string(tindrelow::unicode::trim(joined));
  w.start = tokens.front().start;
  w.end = tokens.back().end;
  w.tokens = tokens;
  return w;
}

std::vector<Word> group_tokens_into_words(const std::vector<Token>& tokens) {
  std::vector<Word> words;
  std::vector<Token> open;
  // Ends the open word, if there is one; tokens that trim to nothing together give no word.
  auto close = [&] {
    if (open.empty()) return;
    Word w = create_word_from_tokens(open);
    if (!w.text.empty()) words.push_back(std::move(w));
    open.clear();
  };
  for (const auto& tok : tokens) {
    if (tok.is_whitespace) continue;
    // Tokens without a leading mark continue the open word: " wor", "ld", " ok" become "world" and
    // "ok".
    const bool starts_word = tok.text.starts_with(' ') || tok.text.starts_with("\xE2\x96\x81");
    if (starts_word) close();
    open.push_back(tok);
  }
  close();
  return words;
}

std::vector<TranscriptionSegment> build_segments(const TimestampedResult& result, Granularity granularity) {
  const auto& ts = result.timestamps;
  // The lists can differ in length, so only indexes present in both are used.
  const size_t n = std::min(result.tokens.size(), ts.size());
  std::vector<Token> tokens;
  tokens.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // A token lasts until the next one starts: starts of 0.08 and 0.24 give ends of 0.24 and 0.29.
    const float end = i + 1 < ts.size() ? ts[i + 1] : ts[i] + kLastTokenSeconds;
    tokens.push_back(Token{result.tokens[i], ts[i], end, is_blank(result.tokens[i])});
  }

  std::vector<TranscriptionSegment> segments;
  if (granularity == Granularity::Tokens) {
    for (const auto& t : tokens) segments.push_back({t.text, t.start, t.end});
    return segments;
  }
  const std::vector<Word> words = group_tokens_into_words(tokens);
  if (granularity == Granularity::Words) {
    for (const auto& w : words) {
      if (!is_blank(w.text)) segments.push_back({w.text, w.start, w.end});
    }
    return segments;
  }
  // Points into `words`, which is const and so cannot move its elements while these are in use.
  std::vector<const Word*> sentence;
  for (size_t i = 0; i < words.size(); ++i) {
    sentence.push_back(&words[i]);
    // A mark anywhere in the word ends the sentence, and the last word closes one left without a
    // mark: "Hi.", "All", "good" give "Hi." and "All good".
    const bool ends = words[i].text.find_first_of(".!?") != std::string::npos || i + 1 == words.size();
    if (!ends) continue;
    std::string joined;
    for (const Word* w : sentence) {
      if (w->text.empty()) continue;
      if (!joined.empty()) joined += ' ';
      joined += w->text;
    }
    if (!joined.empty() && !is_blank(joined)) {
      segments.push_back({joined, sentence.front()->start, sentence.back()->end});
    }
    sentence.clear();
  }
  return segments;
}

}  // namespace speech_model::decode
