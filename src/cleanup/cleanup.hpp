#pragma once
// The deterministic text stage: phantom phrases, the user's dictionary, filler words, spoken
// editing commands and snippets, built from a few matching primitives.
//
// Every function is free and pure: read-only text in, a new text out, no state, no failure, safe
// on any thread. Text is UTF-8; indices are byte offsets on character boundaries; characters are
// counted as Unicode scalar values. Input that is not well-formed UTF-8 (a speech engine can split
// a character) is handled too: each stray byte is a character of its own, neither whitespace nor
// alphanumeric, and it is kept.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cleanup {

// An ordered list of [left, right] text pairs (the dictionary, the snippets).
using PairList = std::vector<std::pair<std::string, std::string>>;

// The marks of the text stage: , . ! ? : ; and the Arabic comma, semicolon, question mark and
// full stop. Five of them end a sentence: . ! ? and the Arabic question mark and full stop.
bool is_punct(char32_t cp);
bool is_sentence_end(char32_t cp);

// --- matching primitives ---

// A word boundary lies at both ends of the text and between two characters unless both are
// alphanumeric. The index must lie on a character boundary.
bool is_boundary(std::string_view text, size_t index);

// Start of the last occurrence of the needle, comparing bytes with ASCII letters folded; no
// word-boundary test. None for an empty needle or one longer than the haystack.
std::optional<size_t> rfind_ci_ascii(std::string_view haystack, std::string_view needle);

// Every whole-word, case-insensitive occurrence of the word replaced, left to right, by the
// replacement exactly as given. Final and non-final small sigma count as the same letter.
std::string replace_word_ci(std::string_view text, std::string_view word, std::string_view replacement);

// The first character upper-cased (full mapping: "ß" becomes "SS").
std::string capitalize_first(std::string_view text);

// Comparison form of a phrase: trimmed, non-alphanumeric characters cut from both ends,
// lower-cased.
std::string normalize_phrase(std::string_view text);

// Byte index where the last sentence of the text begins; 0 when the text is one sentence.
size_t trailing_sentence_start(std::string_view text);

// The text without the U+0020 spaces that stand directly before a mark of is_punct.
std::string collapse_space_before_punct(std::string_view text);

// --- phantom phrases ---

// The text trimmed, with the stock phrases and the runs of identical short sentences that speech
// models invent over silence removed from its end, until nothing more changes.
std::string strip_hallucinations(std::string_view text);

// As strip_hallucinations, and empty when what is left is only a lone filler such as "okay".
std::string strip_segment_hallucinations(std::string_view text);

// --- transcript cleanup ---

// Phantom phrases stripped, the dictionary's [heard, correct] pairs applied as whole words,
// hesitation sounds dropped, whitespace reduced to single spaces, spaces before marks removed and
// the first letter capitalised.
std::string clean(std::string_view text, const PairList& dictionary);

// --- spoken editing commands and snippets ---

// "scratch that" / "delete that" drop what came before; "new line", "new paragraph" and their
// variants become line breaks; each line is then tidied and capitalised.
std::string apply_commands(std::string_view text);

// Each [trigger, expansion] pair applied as whole words, in order; "\n" (backslash, n) in an
// expansion stands for a line break.
std::string apply_snippets(std::string_view text, const PairList& snippets);

}  // namespace cleanup
