/*
 * Starts the audio thread, passing the optional device name on unchanged to the audio module.
 */
#include "lib/engine_start.hpp"

namespace lib {

audio::AudioThread start_audio_thread(std::optional<std::string> device) {
  return audio::spawn_audio_thread(std::move(device));
}

}  // namespace lib
