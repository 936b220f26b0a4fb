/*
 * Computes the encoder window, the error texts and the joined transcript of a whisper run, with no
 * shared state.
 */
#include "engine/whisper_decode.hpp"

#include <cmath>

#include "common/fs.hpp"

namespace engine::whisper {

int audio_context(size_t samples) {
  // In 32-bit float, as the rule is defined; capped before the conversion so no count overflows.
  const float frames = std::ceil(static_cast<float>(samples) / 16000.0f * 50.0f);
  if (frames >= 1500.0f) return 1500;
  // 10 s is 160000 samples or 500 frames: 691 after the margin, 640 after rounding down. One frame
  // gives 192 and is raised to 448.
  int a = static_cast<int>(frames) + 191;
  a -= a % 64;
  if (a < 448) a = 448;
  if (a > 1500) a = 1500;
  return a;
}

std::string full_error_text(int code) {
  switch (code) {
    case -1:
      return "Failed to calculate the spectrogram for some reason.";
    case 7:
      return "Failed to run the encoder.";
    case 8:
      return "Failed to run the decoder.";
    default:
      return "Generic whisper error. Varies depending on the function. Error code: " + std::to_string(code);
  }
}

std::string join_segment_texts(std::span<const char* const> texts) {
  std::string out;
  for (const char* text : texts) {
    // A string_view must not be built from a null pointer, so this test comes first.
    if (text == nullptr) continue;
    const std::string_view piece(text);
    if (!tindrelow::is_valid_utf8(piece)) continue;
    out += piece;
  }
  return out;
}

}  // namespace engine::whisper
