#pragma once
// Start-up steps of the speech side that setup_app calls, and the engine slot's one writer:
// pointing the ONNX Runtime loader at the library shipped with the program, loading the
// effective engine, rerouting it after a setting changed, and starting the audio thread.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/audio.hpp"
#include "common/result.hpp"
#include "engine/engine.hpp"

namespace lib {

class App;
struct AppState;

// Where the program ships ONNX Runtime, relative to its resource directory (the folder of the
// executable, in the build tree and in an installed tree alike).
inline constexpr const char* kBundledOrtLibrary = "vendor/onnxruntime/libonnxruntime.so.1";

// When ORT_DYLIB_PATH is unset (an empty value counts as set) and the shipped library exists,
// hands its path to the ONNX Runtime loader, which uses it in place of the variable. The
// environment itself is left alone: other threads run by now and may be reading it.
void point_ort_at_bundled_dylib(App& app);

// How engines are built. The program uses the real engines; tests count and pace the loads.
class EngineLoader {
 public:
  virtual ~EngineLoader() = default;
  virtual tindrelow::Result<engine::Engine> whisper(const std::filesystem::path& model_file) = 0;
  virtual tindrelow::Result<engine::Engine> parakeet(const std::filesystem::path& model_dir) = 0;
  virtual tindrelow::Result<engine::Engine> groq(const std::string& key, const std::string& base_url,
                                                 const std::string& model) = 0;
};

// Installs the loader used from now on; nullptr restores the real engines.
void set_engine_loader(std::shared_ptr<EngineLoader> loader);

// Whether the named engine could be loaded now: its model files are present, or for "groq" a
// cloud key is set. Takes the settings lock itself.
bool engine_ready(AppState& state, std::string_view engine);

// Loads the effective engine into AppState.engine, or returns why it could not; a failure
// leaves the slot as it was. Every load and reroute is a request numbered when it reads the
// settings; at the swap the newest request wins, so a slow load of an older choice that ends
// after a newer one was settled is dropped instead of replacing it. `parakeet`, when given, is
// the Parakeet model already loaded from its folder (a download checked it so): it is used when
// the effective engine is the Parakeet model, in place of loading it again.
tindrelow::Status load_active_engine(App& app, std::optional<engine::Engine> parakeet = std::nullopt);

// The Parakeet engine from `model_dir`, built by the loader in force.
tindrelow::Result<engine::Engine> load_parakeet_engine(const std::filesystem::path& model_dir);

// After a setting changed, with the effective engine from before the change: reloads a ready
// engine, keeps a loaded Parakeet model while the effective engine stays "parakeet", and
// empties the slot when the new choice cannot run. Answers whether the new choice is ready.
tindrelow::Result<bool> reroute_engine(App& app, const std::string& previous);

// Starts the audio thread on the named input device (none: the system default).
audio::AudioThread start_audio_thread(std::optional<std::string> device);

}  // namespace lib
