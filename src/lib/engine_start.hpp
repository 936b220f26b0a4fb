#pragma once
// Start-up steps of the speech side that setup_app calls: pointing the ONNX Runtime loader at the
// library shipped with the program, loading the active engine, and starting the audio thread.
#include <optional>
#include <string>

#include "audio/audio.hpp"
#include "common/result.hpp"

namespace lib {

class App;

// Where the program ships ONNX Runtime, relative to its resource directory.
inline constexpr const char* kBundledOrtLibrary = "vendor/onnxruntime/libonnxruntime.so.1";

// Sets ORT_DYLIB_PATH to the shipped library when the variable is unset (an empty value counts
// as set) and the file exists.
void point_ort_at_bundled_dylib(App& app);

// Loads the effective engine into AppState.engine, or returns why it could not.
tindrelow::Status load_active_engine(App& app);

// Starts the audio thread on the named input device (none: the system default).
audio::AudioThread start_audio_thread(std::optional<std::string> device);

}  // namespace lib
