#include "engine/engine.hpp"

#include <whisper.h>

#include <climits>
#include <exception>
#include <variant>
#include <vector>

#include "common/fs.hpp"
#include "common/unicode.hpp"
#include "engine/machine.hpp"
#include "engine/whisper_decode.hpp"
#include "groq/groq.hpp"
#include "stt/nonspeech.hpp"

namespace engine {
namespace {

using tindrelow::err;
using tindrelow::Result;

constexpr const char* kNoContext = "Failed to create a new whisper context.";

struct WhisperModel {
  // Shared read-only by every decode's own state; freed when the last holder lets go.
  std::shared_ptr<whisper_context> ctx;
};

struct Scripted {
  Engine::Kind kind;
  Engine::Decode decode;
};

Result<std::string> whisper_decode(whisper_context* ctx, std::span<const float> samples, const std::string& language) {
  // whisper.cpp reads the language as a C string and looks it up; a code it cannot take would
  // be cut short or decode with a wrong language token.
  if (language.find('\0') != std::string::npos) return err("bad language code");
  if (!language.empty() && language != "auto" && whisper_lang_id(language.c_str()) < 0) {
    return err("whisper does not know the language \"" + language + "\"");
  }
  if (samples.size() > static_cast<size_t>(INT_MAX)) return err("utterance too long");

  std::unique_ptr<whisper_state, void (*)(whisper_state*)> state(whisper_init_state(ctx), whisper_free_state);
  if (!state) return err(kNoContext);

  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.language = language.c_str();
  params.translate = false;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.suppress_blank = true;
  params.n_threads = whisper_thread_count(read_machine());
  params.audio_ctx = whisper::audio_context(samples.size());

  const int rc = whisper_full_with_state(ctx, state.get(), params, samples.data(), static_cast<int>(samples.size()));
  if (rc != 0) return err(whisper::full_error_text(rc));

  const int n = whisper_full_n_segments_from_state(state.get());
  std::vector<const char*> texts;
  texts.reserve(n > 0 ? static_cast<size_t>(n) : 0);
  for (int i = 0; i < n; ++i) texts.push_back(whisper_full_get_segment_text_from_state(state.get(), i));
  return whisper::join_segment_texts(texts);
}

// Every engine's text leaves through here.
Result<std::string> finish(Result<std::string> decoded) {
  if (!decoded) return decoded;
  return stt::strip_nonspeech(*decoded);
}

}  // namespace

struct Engine::Impl {
  // One alternative per engine, in the order of Kind: Whisper, Parakeet (a ParakeetModel, to
  // be placed between the two below), Groq. Scripted stands in for any of them in tests.
  std::variant<WhisperModel, groq::GroqEngine, Scripted> backend;
};

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;
Engine::~Engine() = default;

Result<Engine> Engine::load_whisper(const std::filesystem::path& model) {
  const std::string& path = model.native();
  if (!tindrelow::is_valid_utf8(path) || path.find('\0') != std::string::npos) return err("bad model path");

  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;

  whisper_context* ctx = nullptr;
  try {
    ctx = whisper_init_from_file_with_params_no_state(path.c_str(), params);
  } catch (const std::exception&) {
    // The loader can throw on files it does not expect (allocation failures); that is a model
    // that cannot be loaded, not a reason to end the program.
    ctx = nullptr;
  }
  if (ctx == nullptr) return err(std::string("load model: ") + kNoContext);
  auto impl = std::make_unique<Impl>(Impl{WhisperModel{std::shared_ptr<whisper_context>(ctx, whisper_free)}});
  return Engine(std::move(impl));
}

Result<Engine> Engine::load_groq(const std::string& key, const std::string& base_url, const std::string& model) {
  if (tindrelow::unicode::trim(key).empty()) {
    return err("the cloud engine needs an API key — enter it in Settings");
  }
  return Engine(std::make_unique<Impl>(Impl{groq::GroqEngine(key, base_url, model)}));
}

Engine Engine::scripted(Kind kind, Decode decode) {
  return Engine(std::make_unique<Impl>(Impl{Scripted{kind, std::move(decode)}}));
}

Result<std::string> Engine::transcribe(std::span<const float> samples, const std::string& language) {
  if (samples.size() < kMinSamples) return err("utterance too short");
  return std::visit(
      [&](auto& backend) -> Result<std::string> {
        using T = std::decay_t<decltype(backend)>;
        if constexpr (std::is_same_v<T, WhisperModel>) {
          try {
            return finish(whisper_decode(backend.ctx.get(), samples, language));
          } catch (const std::exception& e) {
            return err(std::string("whisper failed: ") + e.what());
          }
        } else if constexpr (std::is_same_v<T, groq::GroqEngine>) {
          // (The Parakeet model goes before this: no language, the model's own silence
          // defaults, only the text of its result.)
          return finish(backend.transcribe(samples, language));
        } else {
          return finish(backend.decode(samples, language));
        }
      },
      impl_->backend);
}

Engine::Kind Engine::kind() const {
  return std::visit(
      [](const auto& backend) {
        using T = std::decay_t<decltype(backend)>;
        if constexpr (std::is_same_v<T, WhisperModel>) {
          return Kind::Whisper;
        } else if constexpr (std::is_same_v<T, groq::GroqEngine>) {
          return Kind::Groq;
        } else {
          return backend.kind;
        }
      },
      impl_->backend);
}

}  // namespace engine
