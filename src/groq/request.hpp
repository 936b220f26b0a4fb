#pragma once
// The bytes of one cloud transcription request: the utterance as a 16 kHz 16-bit mono WAV file
// inside a multipart form, and the URL it is posted to.
#include <span>
#include <string>
#include <string_view>

namespace groq {

inline constexpr std::string_view kBoundary = "----icpmfjoxcYkbmJyjgxfhi8t9c5a1i";
inline constexpr std::string_view kTranscriptionsPath = "/audio/transcriptions";

// 44 header bytes plus two per sample.
inline constexpr size_t wav_size(size_t samples) { return 44 + 2 * samples; }

// The largest utterance whose size fits the WAV header's 32-bit fields.
inline constexpr size_t kMaxWavSamples = (0xFFFFFFFFull - 36) / 2;

// One sample as 16-bit PCM: clamped to -1..1, scaled by 32767 and truncated toward zero, so
// -1.0 gives -32767. A sample that is not finite is written as silence.
int16_t pcm16(float sample);

// Appends a 16 kHz mono 16-bit PCM WAV file of the samples (at most kMaxWavSamples).
void append_wav(std::string& out, std::span<const float> samples);

// The multipart form: "model", then "language" unless it is empty or "auto", then the WAV file
// as "audio.wav". Built in one allocation.
std::string multipart_body(std::string_view model, std::string_view language, std::span<const float> samples);

// The URL to post to: the base URL without surrounding white space and trailing slashes (the
// default base URL when nothing is left), with "/audio/transcriptions" appended unless it ends
// with it already.
std::string transcriptions_url(std::string_view base_url);

}  // namespace groq
