#pragma once
// The speech-model interface: 16 kHz mono 32-bit float samples in, text with timed segments out.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "speech_model/error.hpp"

namespace speech_model {

inline constexpr uint32_t kSampleRate = 16000;

struct TranscribeOptions {
  std::optional<std::string> language;              // not read by the Parakeet model
  std::optional<uint32_t> leading_silence_ms;       // absent: 250
  std::optional<uint32_t> trailing_silence_ms;      // absent: 0
};

struct TranscriptionSegment {
  std::string text;
  float start = 0;  // seconds from the start of the caller's audio
  float end = 0;
};

struct TranscriptionResult {
  std::string text;
  std::optional<std::vector<TranscriptionSegment>> segments;
};

class SpeechModel {
 public:
  virtual ~SpeechModel() = default;

  // Decodes exactly the given samples.
  virtual Outcome<TranscriptionResult> transcribe_raw(std::span<const float> samples,
                                                      const TranscribeOptions& options) = 0;

  // Pads the audio with the options' silence (250 ms in front by default), decodes it, and moves
  // the segment times back by the leading silence, never below 0.
  Outcome<TranscriptionResult> transcribe(std::span<const float> samples, const TranscribeOptions& options);

 protected:
  SpeechModel() = default;
  SpeechModel(const SpeechModel&) = default;
  SpeechModel(SpeechModel&&) = default;
  SpeechModel& operator=(const SpeechModel&) = default;
  SpeechModel& operator=(SpeechModel&&) = default;
};

}  // namespace speech_model
