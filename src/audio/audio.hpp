#pragma once
// The microphone: one audio thread owns the input stream and serves commands from a channel;
// captured audio leaves as Capture blocks at the device's own rate and interleaving.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/capture.hpp"
#include "common/channel.hpp"
#include "common/result.hpp"

namespace audio {

// The input level (RMS of the latest callback buffer): one float shared without a lock.
using LevelCell = std::shared_ptr<std::atomic<float>>;

struct Start {};
struct Snapshot {
  tindrelow::Sender<std::optional<Capture>> reply;
};
struct Stop {
  tindrelow::Sender<tindrelow::Result<Capture>> reply;
};
struct Cut {
  tindrelow::Sender<tindrelow::Result<Capture>> reply;
};
struct SetDevice {
  std::optional<std::string> name;  // none: the system default input
};
using Cmd = std::variant<Start, Snapshot, Stop, Cut, SetDevice>;

class Backend;  // the capture library behind the audio thread (PortAudio, or a fake in tests)

struct AudioThread {
  tindrelow::Sender<Cmd> tx;
  LevelCell level;
};

// Starts the audio thread on the real capture library; returns at once.
AudioThread spawn_audio_thread(std::optional<std::string> device);
// The same on a given backend.
AudioThread spawn_audio_thread(std::optional<std::string> device, std::shared_ptr<Backend> backend);

// Names of the input-capable devices, in the host's order.
std::vector<std::string> list_input_devices();

}  // namespace audio
