#pragma once
// The vocabulary file "vocab.txt": one "<token text> <id>" per line; U+2581 marks a word start.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace speech_model::decode {

// Ids at or above this refuse the file: a table that large is no vocabulary, and allocating it
// could exhaust memory (the real model has 8193 tokens).
inline constexpr uint64_t kMaxVocabSize = 1 << 20;

struct Vocabulary {
  std::vector<std::string> tokens;  // indexed by id; U+2581 already replaced by a space
  std::optional<int32_t> blank_id;  // id of "<blk>", the last such line winning
};

// Malformed lines are skipped. Errors are I/O error texts: the file cannot be read, is not UTF-8,
// or names an id of kMaxVocabSize or more.
tindrelow::Result<Vocabulary> load_vocab(const std::filesystem::path& path);

}  // namespace speech_model::decode
