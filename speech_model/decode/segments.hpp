#pragma once
// From emitted token ids to text, token times, words and sentences.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "speech_model/speech_model.hpp"

namespace speech_model::decode {

// Seconds given to the last token, which has no following token to end it.
inline constexpr float kLastTokenSeconds = 0.05f;

// The decoding of one waveform.
struct TimestampedResult {
  std::string text;               // after respacing
  std::vector<float> timestamps;  // start of each emitted token
  std::vector<std::string> tokens;
};

enum class Granularity { Tokens, Words, Sentences };

struct Token {
  std::string text;
  float start = 0;
  float end = 0;
  bool is_whitespace = false;  // empty or white space only
};

struct Word {
  std::string text;  // the tokens' texts joined and trimmed
  std::vector<Token> tokens;
  float start = 0;
  float end = 0;
};

// Drops white space at the start and before a non-word character or the end, and turns white
// space before a word character into one plain space: " Hello" "," " world" "." -> "Hello, world."
std::string respace(std::string_view text);

// Maps ids to their vocabulary texts (ids outside the table are skipped), joins and respaces them,
// and times each emitted token by its frame.
TimestampedResult make_result(const std::vector<int32_t>& ids, const std::vector<size_t>& frames,
                              const std::vector<std::string>& vocab);

std::vector<Word> group_tokens_into_words(const std::vector<Token>& tokens);
Word create_word_from_tokens(const std::vector<Token>& tokens);  // tokens not empty

std::vector<TranscriptionSegment> build_segments(const TimestampedResult& result, Granularity granularity);

}  // namespace speech_model::decode
