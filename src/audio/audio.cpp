/*
 * Runs the microphone from one thread that takes commands off a channel. Opening goes from
 * choosing a device to querying its default format, building a stream and starting it. The
 * stream's callbacks then write the level and the samples into Shared, while the command loop
 * switches the capture buffer on and off and takes blocks out of it. A stream fault comes back as
 * a command in the same channel, so the loop alone replaces streams.
 */
#include "audio/audio.hpp"

#include <algorithm>
#include <cmath>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/log.hpp"

namespace audio {

using tindrelow::err;
using tindrelow::log_line;
using tindrelow::Result;

std::string_view short_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::I24: return "i24";
    case SampleFormat::I32: return "i32";
    case SampleFormat::I64: return "i64";
    case SampleFormat::U8: return "u8";
    case SampleFormat::U16: return "u16";
    case SampleFormat::U32: return "u32";
    case SampleFormat::U64: return "u64";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
  }
  return "unknown";
}

namespace {

template <class S>
void on_samples_impl(Shared& shared, std::span<const S> samples) {
  // An empty buffer carries no level; 0/0 would put NaN in the cell.
  if (!samples.empty()) {
    float sum = 0.0f;
    for (S s : samples) {
      float v = sample_to_f32(s);
      sum += v * v;
    }
    // Relaxed order is enough, as no other data is published through the level.
    shared.level->store(std::sqrt(sum / static_cast<float>(samples.size())), std::memory_order_relaxed);
  }
  shared.buffer.append(samples);
}

// The data callback holds its own reference to the shared state, which therefore lives at least as
// long as the callback. The callback of the other format stays empty.
template <class S>
Result<std::unique_ptr<Stream>> build_stream(Backend& backend, const DeviceInfo& device, const StreamConfig& config,
                                             const std::shared_ptr<Shared>& shared, std::function<void()> on_error) {
  StreamCallbacks cb;
  if constexpr (std::is_same_v<S, float>) {
    cb.data_f32 = [shared](std::span<const float> s) { on_samples(*shared, s); };
  } else {
    cb.data_i16 = [shared](std::span<const int16_t> s) { on_samples(*shared, s); };
  }
  cb.error = [on_error = std::move(on_error)](std::string_view text) {
    log_line("stream error: " + std::string(text));
    if (on_error) on_error();
  };
  return backend.build_input_stream(device, config, std::move(cb));
}

// When the devices cannot be enumerated the list is empty, so the name counts as missing and
// choose_device takes the default input.
bool listed(Backend& backend, const std::string& name) {
  const auto names = list_input_devices(backend);
  return std::find(names.begin(), names.end(), name) != names.end();
}

Result<DeviceInfo> choose_device(Backend& backend, const std::optional<std::string>& name) {
  if (name) {
    if (listed(backend, *name)) {
      auto devices = backend.devices();
      if (!devices) return err(devices.error());
      for (const auto& d : *devices) {
        if (d.input && d.name && *d.name == *name) return d;
      }
      // The device was listed a moment ago but is gone from this second enumeration, so the
      // default stands in here too.
      auto fallback = backend.default_input_device();
      if (!fallback) return err("no input device");
      fallback->follow_default = true;
      return *fallback;
    }
  }
  auto device = backend.default_input_device();
  if (!device) return err("no default input device");
  device->follow_default = true;
  return *device;
}

// Errors up to building the stream are returned as errors. A stream that was built but does not
// start is still returned, with its failure set, which makes the next Start try again.
Result<Opened> try_open(Backend& backend, const std::shared_ptr<Shared>& shared, const std::optional<std::string>& name,
                        std::function<void()> on_error) {
  auto device = choose_device(backend, name);
  if (!device) return err(device.error());
  auto config = backend.default_input_config(*device);
  if (!config) return err(backend.default_input_config_query() + ": " + config.error());
  Result<std::unique_ptr<Stream>> stream = err("");
  switch (config->format) {
    case SampleFormat::F32:
      stream = build_stream<float>(backend, *device, *config, shared, std::move(on_error));
      break;
    case SampleFormat::I16:
      stream = build_stream<int16_t>(backend, *device, *config, shared, std::move(on_error));
      break;
    default:
      return err("unsupported sample format: " + std::string(short_name(config->format)));
  }
  if (!stream) return err(stream.error());
  // The last field is true only when a name was asked for and the default was taken instead; with
  // no name given, following the default is what was wanted.
  Opened opened{std::move(*stream), config->rate, config->channels, std::nullopt, name && device->follow_default};
  if (auto played = opened.stream->play(); !played) {
    log_line("mic play failed: " + played.error());
    opened.failure = played.error();
  }
  return opened;
}

template <class T>
void reply(const tindrelow::Sender<T>& to, T value) {
  to.send(std::move(value));  // a receiver that is gone no longer wants it
}

}  // namespace

void on_samples(Shared& shared, std::span<const float> samples) { on_samples_impl(shared, samples); }
void on_samples(Shared& shared, std::span<const int16_t> samples) { on_samples_impl(shared, samples); }

std::vector<std::string> list_input_devices(Backend& backend) {
  std::vector<std::string> names;
  auto devices = backend.devices();
  if (!devices) return names;
  for (const auto& d : *devices) {
    if (d.input && d.name) names.push_back(*d.name);
  }
  return names;
}

std::vector<std::string> list_input_devices() { return list_input_devices(*system_backend().backend); }

// Turns a failed open into an Opened without a stream, so the audio thread can go on serving
// commands and report the cause on the next Start.
Opened open(Backend& backend, const std::shared_ptr<Shared>& shared, const std::optional<std::string>& device,
            std::function<void()> on_error) {
  auto opened = try_open(backend, shared, device, std::move(on_error));
  if (!opened) {
    log_line("mic open failed: " + opened.error());
    Opened none;
    none.failure = opened.error();
    return none;
  }
  return std::move(*opened);
}

void run_audio_thread(tindrelow::Receiver<Cmd> rx, std::optional<std::string> device, std::shared_ptr<Shared> shared,
                      std::shared_ptr<Backend> backend) {
  // Each stream is numbered; its fault asks this thread, through the channel, to open the device
  // again. A weak sender, so that a stream never keeps the thread alive; a number, so that a
  // fault of a stream already replaced is let go.
  const auto wake = rx.weak_sender();
  // Counts attempts, including failed ones. If stream 1 faults but SetDevice has already opened
  // stream 2, the late Reopen carries 1, differs from the count and is ignored.
  uint64_t opened_count = 0;
  Opened current;
  auto open_device = [&] {
    const uint64_t number = ++opened_count;
    // The assignment releases an old stream only after the new one has been opened, so callers
    // reset current.stream first to free the device.
    current = open(*backend, shared, device, [wake, number] { (void)wake.send(Reopen{number}); });
  };
  auto& level = *shared->level;
  // Closes the stream and opens the same device again (the default input when it has gone). The
  // samples of a recording under way are kept, unless the new stream's format cannot continue
  // them; without a new stream they keep the format they were captured in.
  auto reopen = [&] {
    // Saved because open_device replaces current as a whole, and an Opened without a stream says
    // 16000 Hz mono. One second of 48000 Hz stereo is 96000 samples and would then pass for six
    // seconds.
    const uint32_t rate = current.rate;
    const uint16_t channels = current.channels;
    current.stream.reset();
    level.store(0.0f, std::memory_order_relaxed);
    open_device();
    if (!current.stream) {
      current.rate = rate;
      current.channels = channels;
    } else if (shared->buffer.capturing()) {
      const bool same_format = current.rate == rate && current.channels == channels;
      // A take belongs to a stream, so the new one has to be told that a recording is running. A
      // block carries a single rate and channel count, hence the restart, which drops the earlier
      // samples, when either differs.
      current.stream->begin_take([&] {
        if (!same_format) shared->buffer.start();
      });
    }
  };

  open_device();
  while (auto cmd = rx.recv()) {
    std::visit(
        [&](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, Start>) {
            // The microphone may have come back (a device plugged in, the sound server up again),
            // or the one chosen by name, for which the default stood in.
            if (current.failure || (current.standing_in && listed(*backend, *device))) reopen();
            if (current.failure) {
              // Also ends a recording that was still running, so no samples from before the failed
              // Start remain.
              shared->buffer.reset();
              reply(c.reply, tindrelow::Status(err(kNoMicrophone + *current.failure)));
              return;
            }
            if (current.stream) {
              current.stream->begin_take([&] { shared->buffer.start(); });
            } else {
              shared->buffer.start();
            }
            reply(c.reply, tindrelow::Status());
          } else if constexpr (std::is_same_v<C, Snapshot>) {
            // Capture goes on. The reply is empty both when nothing is being recorded and when no
            // sample has arrived yet.
            Capture got = shared->buffer.snapshot(current.rate, current.channels);
            reply(c.reply, got.samples.empty() ? std::nullopt : std::optional<Capture>(std::move(got)));
          } else if constexpr (std::is_same_v<C, Stop>) {
            Capture got;
            // Run by end_take or directly below; either way got is filled before the reply is
            // made.
            auto stop = [&] { got = shared->buffer.stop(current.rate, current.channels); };
            if (current.stream && shared->buffer.capturing()) {
              current.stream->end_take(stop);  // waits for the frames captured up to now
            } else {
              // Also taken when a reopen failed during a recording: the samples kept so far are
              // handed out in the format they were captured in.
              stop();
            }
            level.store(0.0f, std::memory_order_relaxed);
            const std::string none = current.failure ? kNoMicrophone + *current.failure : std::string(kNoAudioCaptured);
            reply(c.reply, got.samples.empty() ? Result<Capture>(err(none)) : std::move(got));
          } else if constexpr (std::is_same_v<C, Cut>) {
            // No value means that no recording is running, while an empty block means that nothing
            // arrived since the start or the last cut. Recording continues into a fresh chain.
            auto got = shared->buffer.cut(current.rate, current.channels);
            if (!got) {
              reply(c.reply, Result<Capture>(err(kNotRecording)));
            } else {
              reply(c.reply, got->samples.empty() ? Result<Capture>(err(kNoAudioSinceCut)) : std::move(*got));
            }
          } else if constexpr (std::is_same_v<C, SetDevice>) {
            // Switches capturing off before the stream closes, so its last buffers are dropped. A
            // recording under way is discarded, and SetDevice sends no reply.
            shared->buffer.reset();
            level.store(0.0f, std::memory_order_relaxed);
            current.stream.reset();
            // The old stream may have written one last level before it closed.
            level.store(0.0f, std::memory_order_relaxed);
            device = c.name;
            open_device();
          } else if (c.stream == opened_count && current.stream) {
            log_line("reopening the microphone after a stream error");
            reopen();
          }
        },
        *cmd);
  }
  current.stream.reset();
}

// The level cell is shared with the returned AudioThread, so the caller can still read it after
// the thread has ended. The thread owns or shares everything else it uses, as nobody joins it.
AudioThread spawn_audio_thread(std::optional<std::string> device, std::shared_ptr<Backend> backend) {
  auto [tx, rx] = tindrelow::channel<Cmd>();
  auto level = std::make_shared<std::atomic<float>>(0.0f);
  auto shared = std::make_shared<Shared>(level);
  std::thread(run_audio_thread, std::move(rx), std::move(device), std::move(shared), std::move(backend)).detach();
  return AudioThread{std::move(tx), std::move(level)};
}

AudioThread spawn_audio_thread(std::optional<std::string> device) {
  return spawn_audio_thread(std::move(device), system_backend().backend);
}

}  // namespace audio
