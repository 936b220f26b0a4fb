#pragma once
// The transcribe-and-paste pipeline: one take (the final one of a recording, or a continuous-mode
// flush) from the audio thread's reply to text in the application in front. Each take runs on a
// thread of its own; what it has to say goes out as state events and diagnostics lines.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio.hpp"
#include "common/channel.hpp"
#include "common/result.hpp"

namespace lib {

class App;

using CaptureReply = tindrelow::Receiver<tindrelow::Result<audio::Capture>>;

inline constexpr std::chrono::seconds kCaptureWait{10};
inline constexpr size_t kVoiceCheckMinSamples = 16000;  // a silent remainder this long is not decoded
inline constexpr size_t kDecodeMinSamples = 1600;       // nor is one shorter than this after trimming

inline constexpr const char* kCaptureTimeoutText = "audio capture did not respond";
inline constexpr const char* kEngineMissingText = "engine not loaded";
inline constexpr const char* kPasteFailedText = "paste failed — text is on your clipboard, press Ctrl+V (or tap ⏎)";

// Sets busy for a final take, announces the transcription and starts run_pipeline on a thread of
// its own; returns at once. When the thread cannot be started the take ends in the error state
// and busy is cleared again.
void transcribe_and_paste(App& app, CaptureReply reply, bool final_take);

// The take itself, on the calling thread.
void run_pipeline(App& app, CaptureReply reply, bool final_take);

// The 16 kHz mono samples of a capture: those the audio thread made as the audio arrived, shared
// with it, or else a whole audio::to_whisper_pcm of the block.
class WhisperPcm {
 public:
  explicit WhisperPcm(audio::Capture capture);
  WhisperPcm(const WhisperPcm&) = delete;
  WhisperPcm& operator=(const WhisperPcm&) = delete;
  std::span<const float> samples() const { return samples_; }
  size_t size() const { return samples_.size(); }
  // The audio thread's name for the stretch of capture; 0 for a block converted here.
  uint64_t stretch() const { return stretch_; }

 private:
  audio::Capture capture_;  // keeps the shared samples alive
  std::vector<float> converted_;
  std::span<const float> samples_;
  uint64_t stretch_ = 0;
};

// The text as a double-quoted literal with backslash escapes, as the diagnostics line shows it.
std::string quoted_for_log(std::string_view text);

// Number of characters (Unicode scalar values; a stray byte counts as one).
size_t char_count(std::string_view text);

}  // namespace lib
