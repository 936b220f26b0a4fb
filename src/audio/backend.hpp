#pragma once
// The capture library as the audio thread sees it. The program records through the sound server
// where one runs (libpulse) and through PortAudio otherwise, chosen at start by probing; tests
// also use a fake that plays scripted blocks through the same callbacks.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace audio {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// The short name of a format, as in "i16", "f32" or "u8".
std::string_view short_name(SampleFormat format);

struct StreamConfig {
  uint16_t channels = 1;
  uint32_t rate = 16000;
  SampleFormat format = SampleFormat::F32;
};

// One device of the host. `name` is absent when its description cannot be read.
struct DeviceInfo {
  int id = -1;  // the backend's own handle
  std::optional<std::string> name;
  bool input = false;  // whether it can capture
  uint64_t epoch = 0;  // the backend's device list that `id` belongs to
  // Chosen as the system default rather than by name: a backend whose server keeps the default
  // (and moves its streams when the user or a device plugged in changes it) lets the stream
  // follow it.
  bool follow_default = false;
};

// What a running input stream calls on the library's real-time thread. Only the data callback
// that matches the stream's sample format is called; buffers are interleaved.
struct StreamCallbacks {
  std::function<void(std::span<const float>)> data_f32;
  std::function<void(std::span<const int16_t>)> data_i16;
  std::function<void(std::string_view error)> error;
};

class Stream {
 public:
  // Destroying a stream stops and releases it; no callback runs once the destructor returns.
  virtual ~Stream() = default;
  virtual tindrelow::Status play() = 0;
  // A take: `start_keeping` turns keeping samples on (the capture buffer's start). A stream that
  // hands its audio over in large pieces while idle calls it so that exactly the frames captured
  // from this moment on reach the data callback, and asks for small pieces until the take ends.
  virtual void begin_take(const std::function<void()>& start_keeping) { start_keeping(); }
  // Ends a take: returns once every frame captured up to the call has reached the data callback,
  // after `stop_keeping` (the capture buffer's stop) ran with no later frame delivered before it.
  virtual void end_take(const std::function<void()>& stop_keeping) { stop_keeping(); }
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The default host's devices in the host's order; an error when they cannot be enumerated.
  virtual tindrelow::Result<std::vector<DeviceInfo>> devices() = 0;
  virtual std::optional<DeviceInfo> default_input_device() = 0;
  // The library's name for the default-input-configuration query; its errors are shown after it.
  virtual std::string default_input_config_query() const = 0;
  virtual tindrelow::Result<StreamConfig> default_input_config(const DeviceInfo& device) = 0;
  // Builds a stream (not yet playing) with the library's default buffer size.
  virtual tindrelow::Result<std::unique_ptr<Stream>> build_input_stream(const DeviceInfo& device,
                                                                        const StreamConfig& config,
                                                                        StreamCallbacks callbacks) = 0;
};

// The process-wide PortAudio backend (created on first use, kept until exit).
std::shared_ptr<Backend> portaudio_backend();
// The process-wide sound-server backend, or why no server answered (tried again on each call
// until one does; kept until exit once connected).
tindrelow::Result<std::shared_ptr<Backend>> pulse_backend();

// The backend the program records with: the first of the sound server and PortAudio that opens,
// probed on first use and kept for the run. `name` and `refused` are for the start-up log.
struct SystemBackend {
  std::shared_ptr<Backend> backend;
  std::string name;
  std::vector<std::string> refused;  // "name: why not" of each backend tried before it
};
const SystemBackend& system_backend();

}  // namespace audio
