// The capture library on our desktops: PortAudio's default host (ALSA on Linux, CoreAudio on macOS).
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>

#include "audio/backend.hpp"

#ifdef __linux__
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

namespace audio {
namespace {

using tindrelow::err;
using tindrelow::Result;

std::string pa_error_text(PaError e) {
  std::string text = Pa_GetErrorText(e);
  if (e == paUnanticipatedHostError) {
    const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
    if (host && host->errorText && *host->errorText) text += ": " + std::string(host->errorText);
  }
  return text;
}

// A device's default rate as a whole number of Hz; anything not usable as a rate becomes 0, which
// PortAudio then refuses when the stream is opened.
uint32_t rate_of(double hz) {
  if (!std::isfinite(hz) || hz < 1.0 || hz > 4294967295.0) return 0;
  return static_cast<uint32_t>(std::lround(hz));
}

#ifdef __linux__
// PortAudio probes every ALSA card definition and tries to reach a JACK server each time it starts;
// both libraries print their misses straight to standard error. Their failures reach us as
// PortAudio errors anyway, so their own chatter is silenced.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}
void quiet_host_libraries() {
  snd_lib_error_set_handler(quiet_alsa);
  jack_set_error_function(quiet_jack);
  jack_set_info_function(quiet_jack);
}
#else
void quiet_host_libraries() {}
#endif

#ifdef __linux__
// Whether the sound cards may have changed since the last look: ALSA's device nodes under
// /dev/snd come and go with the cards, so the kernel's notifications on that folder (or on /dev
// until it appears) say when PortAudio's list is worth reading again. Without notifications
// every look counts as a change.
class CardWatch {
 public:
  CardWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) { watch(); }
  ~CardWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  CardWatch(const CardWatch&) = delete;
  CardWatch& operator=(const CardWatch&) = delete;

  // True when something changed since the last call (the first call included).
  bool changed() {
    if (fd_ < 0 || (snd_ < 0 && dev_ < 0)) return true;
    bool any = std::exchange(first_, false);
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) any = true;
    // /dev/snd may have gone or come meanwhile: watch it anew (an existing watch is kept).
    if (any) watch();
    return any;
  }

 private:
  void watch() {
    if (fd_ < 0) return;
    snd_ = inotify_add_watch(fd_, "/dev/snd", IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF);
    if (snd_ < 0 && dev_ < 0) dev_ = inotify_add_watch(fd_, "/dev", IN_CREATE | IN_MOVED_TO);
  }
  int fd_;
  int snd_ = -1;
  int dev_ = -1;
  bool first_ = true;
};
#else
struct CardWatch {
  bool changed() { return true; }
};
#endif

PaSampleFormat pa_format(SampleFormat f) { return f == SampleFormat::I16 ? paInt16 : paFloat32; }

// What the PortAudio callbacks reach; lives until the stream is closed.
struct CallbackContext {
  StreamCallbacks cb;
  SampleFormat format = SampleFormat::F32;
  uint16_t channels = 1;
  std::atomic<bool> closing{false};
};

int on_buffer(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
              PaStreamCallbackFlags, void* user) {
  auto* ctx = static_cast<CallbackContext*>(user);
  if (input) {
    const size_t n = static_cast<size_t>(frames) * ctx->channels;
    if (ctx->format == SampleFormat::I16) {
      ctx->cb.data_i16(std::span<const int16_t>(static_cast<const int16_t*>(input), n));
    } else {
      ctx->cb.data_f32(std::span<const float>(static_cast<const float*>(input), n));
    }
  }
  return paContinue;
}

// PortAudio has no error callback: a stream that ends while we did not close it (the device went
// away, the host failed) is the error it reports.
void on_finished(void* user) {
  auto* ctx = static_cast<CallbackContext*>(user);
  if (!ctx->closing.load() && ctx->cb.error) ctx->cb.error("the input stream stopped unexpectedly");
}

class PortAudioBackend;

class PortAudioStream : public Stream {
 public:
  PortAudioStream(PortAudioBackend* owner, PaStream* stream, std::unique_ptr<CallbackContext> ctx)
      : owner_(owner), stream_(stream), ctx_(std::move(ctx)) {}
  ~PortAudioStream() override;
  tindrelow::Status play() override;

 private:
  PortAudioBackend* owner_;
  PaStream* stream_;
  std::unique_ptr<CallbackContext> ctx_;
};

class PortAudioBackend : public Backend {
 public:
  ~PortAudioBackend() override {
    if (initialized_) Pa_Terminate();
  }

  Result<std::vector<DeviceInfo>> devices() override {
    std::lock_guard lock(mu_);
    // PortAudio reads the device list once per initialisation; start afresh when the cards
    // changed and no stream holds the library, so that devices plugged in since show up. A
    // change seen while a stream is open waits for the next look without one.
    stale_ = cards_.changed() || stale_;
    if (initialized_ && open_streams_ == 0 && stale_) {
      Pa_Terminate();
      initialized_ = false;
    }
    if (!initialized_) stale_ = false;
    if (auto e = ensure_initialized(); e != paNoError) return err(pa_error_text(e));
    PaHostApiIndex host = Pa_GetDefaultHostApi();
    if (host < 0) return err(pa_error_text(host));
    const PaHostApiInfo* info = Pa_GetHostApiInfo(host);
    if (!info) return err("no default audio host");
    std::vector<DeviceInfo> out;
    for (int i = 0; i < info->deviceCount; ++i) {
      PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(host, i);
      const PaDeviceInfo* d = index >= 0 ? Pa_GetDeviceInfo(index) : nullptr;
      DeviceInfo di;
      di.id = index;
      di.epoch = epoch_;
      if (d && d->name) {
        di.name = d->name;
        di.input = d->maxInputChannels > 0;
      }
      out.push_back(std::move(di));
    }
    return out;
  }

  std::optional<DeviceInfo> default_input_device() override {
    std::lock_guard lock(mu_);
    auto found = default_input_locked();
    // The list may predate the microphone (a sound server started since, a device plugged in):
    // with no stream holding the library, look once more in a fresh list.
    if (!found && initialized_ && open_streams_ == 0) {
      Pa_Terminate();
      initialized_ = false;
      found = default_input_locked();
    }
    return found;
  }

  std::optional<DeviceInfo> default_input_locked() {
    if (ensure_initialized() != paNoError) return std::nullopt;
    PaHostApiIndex host = Pa_GetDefaultHostApi();
    const PaHostApiInfo* info = host >= 0 ? Pa_GetHostApiInfo(host) : nullptr;
    if (!info || info->defaultInputDevice == paNoDevice) return std::nullopt;
    const PaDeviceInfo* d = Pa_GetDeviceInfo(info->defaultInputDevice);
    if (!d || d->maxInputChannels <= 0) return std::nullopt;
    return DeviceInfo{info->defaultInputDevice, d->name ? std::optional<std::string>(d->name) : std::nullopt, true,
                      epoch_};
  }

  std::string default_input_config_query() const override { return "Pa_GetDeviceInfo"; }

  Result<StreamConfig> default_input_config(const DeviceInfo& device) override {
    std::lock_guard lock(mu_);
    if (auto e = ensure_initialized(); e != paNoError) return err(pa_error_text(e));
    PaDeviceIndex index = resolve(device);
    const PaDeviceInfo* d = index >= 0 ? Pa_GetDeviceInfo(index) : nullptr;
    if (!d) return err(pa_error_text(paInvalidDevice));
    if (d->maxInputChannels <= 0) return err("the device has no input channels");
    StreamConfig c;
    // PortAudio has no default channel count: take the device's own up to stereo, which is
    // what a microphone delivers, rather than dozens of channels of a virtual device.
    c.channels = static_cast<uint16_t>(std::min(d->maxInputChannels, 2));
    c.rate = rate_of(d->defaultSampleRate);
    PaStreamParameters p{index, c.channels, paFloat32, d->defaultLowInputLatency, nullptr};
    c.format = SampleFormat::F32;
    if (c.rate != 0 && Pa_IsFormatSupported(&p, nullptr, c.rate) != paFormatIsSupported) {
      p.sampleFormat = paInt16;
      if (Pa_IsFormatSupported(&p, nullptr, c.rate) == paFormatIsSupported) c.format = SampleFormat::I16;
    }
    return c;
  }

  Result<std::unique_ptr<Stream>> build_input_stream(const DeviceInfo& device, const StreamConfig& config,
                                                     StreamCallbacks callbacks) override {
    std::lock_guard lock(mu_);
    if (auto e = ensure_initialized(); e != paNoError) return err(pa_error_text(e));
    PaDeviceIndex index = resolve(device);
    const PaDeviceInfo* d = index >= 0 ? Pa_GetDeviceInfo(index) : nullptr;
    if (!d) return err(pa_error_text(paInvalidDevice));
    auto ctx = std::make_unique<CallbackContext>();
    ctx->cb = std::move(callbacks);
    ctx->format = config.format;
    ctx->channels = config.channels;
    PaStreamParameters p{index, config.channels, pa_format(config.format), d->defaultLowInputLatency, nullptr};
    PaStream* stream = nullptr;
    PaError e = Pa_OpenStream(&stream, &p, nullptr, static_cast<double>(config.rate), paFramesPerBufferUnspecified,
                              paNoFlag, on_buffer, ctx.get());
    if (e != paNoError) return err(pa_error_text(e));
    Pa_SetStreamFinishedCallback(stream, on_finished);
    ++open_streams_;
    return std::unique_ptr<Stream>(std::make_unique<PortAudioStream>(this, stream, std::move(ctx)));
  }

  // PortAudio is not safe to call from several threads at once (the audio thread opens streams
  // while a page command lists devices); every call but the stream callbacks goes under mu_.
  std::mutex mu_;
  int open_streams_ = 0;

 private:
  PaError ensure_initialized() {
    if (initialized_) return paNoError;
    quiet_host_libraries();
    PaError e = Pa_Initialize();
    if (e == paNoError) {
      initialized_ = true;
      ++epoch_;
    }
    return e;
  }
  // The device's index in the current list: a list read since (another thread listing devices
  // for the settings page) may have renumbered them, so such a device is found again by name.
  PaDeviceIndex resolve(const DeviceInfo& device) {
    if (device.epoch == epoch_) return device.id;
    if (!device.name) return paNoDevice;
    for (PaDeviceIndex i = 0, n = Pa_GetDeviceCount(); i < n; ++i) {
      const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
      if (d && d->name && *device.name == d->name && d->maxInputChannels > 0 && d->hostApi == Pa_GetDefaultHostApi()) {
        return i;
      }
    }
    return paNoDevice;
  }
  bool initialized_ = false;
  uint64_t epoch_ = 0;
  CardWatch cards_;
  bool stale_ = false;  // the cards changed since PortAudio last read them
};

PortAudioStream::~PortAudioStream() {
  std::lock_guard lock(owner_->mu_);
  ctx_->closing.store(true);
  Pa_CloseStream(stream_);  // aborts a running stream and waits for its callback to return
  --owner_->open_streams_;
}

tindrelow::Status PortAudioStream::play() {
  std::lock_guard lock(owner_->mu_);
  PaError e = Pa_StartStream(stream_);
  if (e != paNoError) return err(pa_error_text(e));
  return {};
}

}  // namespace

std::shared_ptr<Backend> portaudio_backend() {
  // Kept until exit: the detached audio thread may use it up to the very end.
  static auto* backend = new std::shared_ptr<PortAudioBackend>(std::make_shared<PortAudioBackend>());
  return *backend;
}

}  // namespace audio
