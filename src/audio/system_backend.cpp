// Which capture library records the microphone: the sound server where one answers, so that the
// user sees the server's own microphones and the server sees the program by its name; PortAudio
// (ALSA, or CoreAudio) otherwise.
#include "audio/backend.hpp"
#include "common/backend.hpp"

namespace audio {
namespace {

tindrelow::Result<std::shared_ptr<Backend>> open_pulse(const tindrelow::Session&) { return pulse_backend(); }
tindrelow::Result<std::shared_ptr<Backend>> open_portaudio(const tindrelow::Session&) { return portaudio_backend(); }

constexpr tindrelow::Backend<Backend> kPulse{"pulse", open_pulse};
constexpr tindrelow::Backend<Backend> kPortAudio{"portaudio", open_portaudio};
constexpr const tindrelow::Backend<Backend>* kTable[] = {&kPulse, &kPortAudio};

}  // namespace

const SystemBackend& system_backend() {
  static const SystemBackend* chosen = [] {
    auto probed = tindrelow::probe<Backend>(kTable, tindrelow::Session{});
    return new SystemBackend{std::move(probed.service), std::move(probed.name), std::move(probed.refused)};
  }();
  return *chosen;
}

}  // namespace audio
