// Removal of the text that speech models invent over silence or noise.
#include <algorithm>
#include <array>

#include "cleanup/chars.hpp"
#include "cleanup/cleanup.hpp"

namespace cleanup {

namespace {

// Stock closing lines, in comparison form (normalize_phrase): removed when they are the last
// sentence.
constexpr std::array<std::string_view, 17> kPhantomPhrases = {
    "thanks",
    "thank you",
    "please subscribe",
    "thank you so much",
    "thanks for watching",
    "thank you very much",
    "thank you for watching",
    "thank you for listening",
    "please like and subscribe",
    "bye",
    "goodbye",
    "the end",
    "thanks for listening",
    "take care",
    "see you next time",
    "see you in the next video",
    "music",
};

// Lone words that make a whole segment empty.
constexpr std::array<std::string_view, 7> kSegmentPhantoms = {"oh", "so", "you", "hmm", "yes", "yeah", "okay"};

// A repeated last sentence counts only when it is this short (in characters).
constexpr size_t kShortSentenceChars = 6;

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The last sentence of s: where it starts and its comparison form.
struct Sentence {
  size_t start;
  std::string norm;
};
Sentence last_sentence(std::string_view s) {
  size_t i = trailing_sentence_start(s);
  return Sentence{i, normalize_phrase(s.substr(i))};
}

// Stock phrases, one last sentence after another.
void phrase_pass(std::string_view& s) {
  while (true) {
    Sentence last = last_sentence(s);
    if (!contains(kPhantomPhrases, last.norm)) return;
    if (last.start == 0) {
      s = {};
      return;
    }
    s = chars::trim_end(s.substr(0, last.start));
  }
}

// A run of two or more identical short last sentences goes whole.
void repeat_pass(std::string_view& s) {
  Sentence last = last_sentence(s);
  if (last.norm.empty() || last.start == 0 || chars::count(last.norm) > kShortSentenceChars) return;
  size_t count = 1;
  size_t cut = last.start;
  while (true) {
    std::string_view part = chars::trim_end(s.substr(0, cut));
    if (part.empty()) break;
    Sentence prev = last_sentence(part);
    if (prev.norm != last.norm) break;
    ++count;
    cut = prev.start;
    if (cut == 0) break;
  }
  if (count >= 2) s = chars::trim_end(s.substr(0, cut));
}

}  // namespace

std::string strip_hallucinations(std::string_view text) {
  // Every step keeps a prefix of the trimmed text, so the work is done on a view of it.
  std::string_view s = chars::trim(text);
  while (true) {
    const size_t before = s.size();
    phrase_pass(s);
    repeat_pass(s);
    if (s.size() == before) break;  // a cycle either shortens s or leaves it as it was
  }
  return std::string(s);
}

std::string strip_segment_hallucinations(std::string_view text) {
  std::string r = strip_hallucinations(text);
  if (contains(kSegmentPhantoms, normalize_phrase(r))) return {};
  return r;
}

}  // namespace cleanup
