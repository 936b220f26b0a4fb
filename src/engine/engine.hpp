#pragma once
// The loaded speech engine: every decode, whatever the engine, goes through Engine::transcribe.
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "common/result.hpp"

namespace engine {

class Engine {
 public:
  enum class Kind { Whisper, Parakeet, Groq };

  // A GGML whisper model file.
  static tindrelow::Result<Engine> load_whisper(const std::filesystem::path& model);
  // The cloud transcription client from the settings fields, passed as stored.
  static tindrelow::Result<Engine> load_groq(const std::string& key, const std::string& base_url,
                                             const std::string& model);

  // 16 kHz mono samples; language code or "auto". Fewer than 1600 samples: "utterance too short".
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
