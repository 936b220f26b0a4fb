#pragma once
// Whole-word, case-insensitive search and replace, and a replacer that applies a list of words to
// one text cheaply: most words of a dictionary or a snippet list do not occur in a take, and a
// plain substring search in the text's lower-cased form tells so without the word-by-word scan.
#include <string>
#include <string_view>

namespace cleanup::detail {

// The form a word is searched in: lower-cased as a whole text, small sigma unified.
std::string needle_of(std::string_view word);

// replace_word_ci with the needle already made (not empty). `replaced` tells whether anything
// was replaced.
std::string replace_needle(std::string_view text, std::string_view needle, std::string_view replacement,
                           bool* replaced = nullptr);

class WordReplacer {
 public:
  explicit WordReplacer(std::string text) : text_(std::move(text)) {}

  // As text = replace_word_ci(text, word, replacement).
  void replace(std::string_view word, std::string_view replacement);

  std::string take() && { return std::move(text_); }

 private:
  std::string text_;
  std::string form_;  // every character lowered alone, small sigma unified
  bool form_current_ = false;
};

}  // namespace cleanup::detail
