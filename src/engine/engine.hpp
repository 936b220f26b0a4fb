#pragma once
// The loaded speech engine: every decode, whatever the engine, goes through Engine::transcribe.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/result.hpp"

namespace engine {

// Shorter utterances (0.1 s) are refused before any engine sees them.
inline constexpr size_t kMinSamples = 1600;

class Engine {
 public:
  // The variants, in this order.
  enum class Kind { Whisper, Parakeet, Groq };

  // A GGML whisper model file, run on the CPU. Errors: "bad model path", "load model: ...".
  static tindrelow::Result<Engine> load_whisper(const std::filesystem::path& model);
  // The cloud transcription client from the settings fields, passed as stored. A blank key is
  // refused; the key is otherwise kept untrimmed.
  static tindrelow::Result<Engine> load_groq(const std::string& key, const std::string& base_url,
                                             const std::string& model);

  // A stand-in engine for tests of the callers: `decode` plays the engine of the given kind,
  // behind the same minimum length and non-speech removal as the real ones.
  using Decode = std::function<tindrelow::Result<std::string>(std::span<const float>, const std::string&)>;
  static Engine scripted(Kind kind, Decode decode);

  // 16 kHz mono samples; language code or "auto". Fewer than 1600 samples: "utterance too short".
  // The text comes back trimmed and without bracketed non-speech; errors come back as texts and
  // leave the engine usable.
  tindrelow::Result<std::string> transcribe(std::span<const float> samples, const std::string& language);

  Kind kind() const;

  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;
  ~Engine();

  struct Impl;  // one variant per engine

 private:
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace engine
