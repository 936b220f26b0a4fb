#pragma once
// A capture library for tests: a scripted device list, and sample blocks pushed by the test
// through the running stream's callbacks, exactly as the real library's audio thread would.
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/backend.hpp"

namespace audio {

struct FakeDevice {
  std::optional<std::string> name;  // none: a device whose description cannot be read
  bool input = true;
  // The default input configuration, or the error its query gives.
  tindrelow::Result<StreamConfig> config = StreamConfig{2, 48000, SampleFormat::F32};
  std::optional<std::string> build_error;  // building a stream on it fails with this text
  std::optional<std::string> play_error;   // starting that stream fails with this text
};

using DeviceList = tindrelow::Result<std::vector<FakeDevice>>;

class FakeBackend : public Backend {
 public:
  FakeBackend();
  ~FakeBackend() override;

  // One device list for every enumeration, and the name of the default input (none: no default).
  void set_devices(std::vector<FakeDevice> devices, std::optional<std::string> default_name);
  // Enumeration k answers lists[k]; once the script runs out, the last list stays.
  void script_devices(std::vector<DeviceList> lists, std::optional<std::string> default_name);

  // As the library's real-time thread: hands one interleaved buffer to the playing stream. False
  // when no stream is playing or its sample format is not that of the buffer.
  bool push(std::span<const float> samples);
  bool push(std::span<const int16_t> samples);
  // As the library reporting a fault of the running stream.
  bool report_error(const std::string& text);

  // Names of the devices that streams were built on, in order.
  std::vector<std::string> built() const;
  size_t live_streams() const;
  bool playing() const;
  size_t enumerations() const;

  // Backend
  tindrelow::Result<std::vector<DeviceInfo>> devices() override;
  std::optional<DeviceInfo> default_input_device() override;
  std::string default_input_config_query() const override { return "default_input_config"; }
  tindrelow::Result<StreamConfig> default_input_config(const DeviceInfo& device) override;
  tindrelow::Result<std::unique_ptr<Stream>> build_input_stream(const DeviceInfo& device, const StreamConfig& config,
                                                                StreamCallbacks callbacks) override;

  struct StreamState;
  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace audio
