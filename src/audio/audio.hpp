#pragma once
// The microphone: one audio thread owns the input stream and serves commands from a channel;
// captured audio leaves as Capture blocks at the device's own rate and interleaving.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/backend.hpp"
#include "audio/capture.hpp"
#include "audio/capture_buffer.hpp"
#include "common/channel.hpp"
#include "common/result.hpp"

namespace audio {

// The input level (RMS of the latest callback buffer): one float shared without a lock.
using LevelCell = std::shared_ptr<std::atomic<float>>;

// Answered on `reply` (when given) once capture has begun, or with why no microphone could be
// opened; a thread without a working stream tries to open one first.
struct Start {
  tindrelow::Sender<tindrelow::Status> reply;
};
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
// The audio thread's own: the stream it opened as `stream` reported a fault and is opened again.
struct Reopen {
  uint64_t stream = 0;
};
using Cmd = std::variant<Start, Snapshot, Stop, Cut, SetDevice, Reopen>;

// Reply texts of the audio thread.
inline constexpr const char* kNoAudioCaptured = "no audio captured (mic busy or muted?)";
inline constexpr const char* kNoAudioSinceCut = "no audio captured";
inline constexpr const char* kNotRecording = "not recording";
// Followed by the cause.
inline constexpr const char* kNoMicrophone = "no microphone could be opened: ";

// State shared by the audio thread and the callbacks of its streams. The `capturing` flag lives
// in the buffer, which switches it under its own lock.
struct Shared {
  explicit Shared(LevelCell cell) : level(std::move(cell)) {}
  LevelCell level;
  CaptureBuffer buffer;
};

struct AudioThread {
  tindrelow::Sender<Cmd> tx;
  LevelCell level;
};

// Starts the audio thread on the real capture library; returns at once (commands sent meanwhile
// wait in the channel). The thread is detached and ends when every sender is gone.
AudioThread spawn_audio_thread(std::optional<std::string> device);
// The same on a given backend.
AudioThread spawn_audio_thread(std::optional<std::string> device, std::shared_ptr<Backend> backend);

// The thread body: opens the stream, then serves commands until every sender is gone.
void run_audio_thread(tindrelow::Receiver<Cmd> rx, std::optional<std::string> device, std::shared_ptr<Shared> shared,
                      std::shared_ptr<Backend> backend);

// An input stream opened on a device: its rate and channels, or 16000 Hz mono without a stream
// when opening failed (already logged). `failure` says why it cannot capture: the open's error,
// or the error of a stream that did not start.
struct Opened {
  std::unique_ptr<Stream> stream;
  uint32_t rate = 16000;
  uint16_t channels = 1;
  std::optional<std::string> failure;
  // The default input standing in for a microphone chosen by name that was not there.
  bool standing_in = false;
};
// `on_error` is called, on the library's thread, when the running stream reports a fault.
Opened open(Backend& backend, const std::shared_ptr<Shared>& shared, const std::optional<std::string>& device,
            std::function<void()> on_error = {});

// What the callbacks do with each delivered buffer: the level always, the samples while capturing.
void on_samples(Shared& shared, std::span<const float> samples);
void on_samples(Shared& shared, std::span<const int16_t> samples);

// Names of the input-capable devices, in the host's order; empty when they cannot be listed.
std::vector<std::string> list_input_devices();
std::vector<std::string> list_input_devices(Backend& backend);

}  // namespace audio
