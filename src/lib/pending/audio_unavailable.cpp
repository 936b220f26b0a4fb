// TEMPORARY, until the audio capture module (src/audio/) builds: there is no audio thread. The
// command channel has no receiver, so every send fails and is ignored as the state's contract
// says, and the level stays 0. CMake drops this file as soon as the audio library exists.
#include "common/log.hpp"
#include "lib/engine_start.hpp"

namespace lib {

audio::AudioThread start_audio_thread(std::optional<std::string>) {
  auto [tx, rx] = tindrelow::channel<audio::Cmd>();
  tindrelow::log_line("audio capture is not available in this build yet");
  return {std::move(tx), std::make_shared<std::atomic<float>>(0.0f)};
}

}  // namespace lib
