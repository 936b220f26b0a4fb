#pragma once
// The cloud speech engine: one utterance posted as a WAV file to an OpenAI-compatible
// "/audio/transcriptions" endpoint, with the user's key as a bearer token.
#include <chrono>
#include <functional>
#include <span>
#include <string>

#include "common/result.hpp"

namespace groq {

// Seams for tests; the defaults are the program's.
struct Options {
  std::chrono::milliseconds timeout{30000};                 // per request
  std::function<void(std::chrono::milliseconds)> sleep;     // the waits between retries; empty: sleep
};

class GroqEngine {
 public:
  // Keeps the key and the base URL as given; an empty or blank model name means the default
  // transcription model. Never fails: a bad key or URL shows up when transcribing.
  GroqEngine(std::string api_key, std::string base_url, std::string model, Options options = {});

  // 16 kHz mono samples and the dictation language ("auto" or empty: not sent). Blocks for the
  // whole exchange, retry waits included: at most four requests, 429 answers retried after 1 s,
  // 2 s and 4 s. The key goes only over https, or over plain http to this computer, and never
  // appears in an error text.
  tindrelow::Result<std::string> transcribe(std::span<const float> samples, const std::string& language) const;

  const std::string& model() const { return model_; }

 private:
  std::string api_key_;
  std::string base_url_;
  std::string model_;
  Options options_;
};

}  // namespace groq
