#pragma once
// The rules of one whisper.cpp transcription that do not need a model.
#include <cstddef>
#include <span>
#include <string>

namespace engine::whisper {

// Encoder frames to run (50 per second): the utterance plus 191 frames of margin, rounded down
// to a multiple of 64, within 448..1500.
int audio_context(size_t samples);

// The error text for a non-zero return code of the full transcription.
std::string full_error_text(int code);

// Segment texts joined with no separator; a missing text or one that is not valid UTF-8 is left out.
std::string join_segment_texts(std::span<const char* const> texts);

}  // namespace engine::whisper
