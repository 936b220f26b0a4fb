// The capture library where a sound server runs (PulseAudio, or PipeWire through its PulseAudio
// interface): the server's own sources, by their descriptions, and record streams that carry the
// program's name. A stream on the system default follows the server's default source.
//
// The list of sources is kept up to date by the server's notifications, so asking for it costs
// one copy. The record stream asks for large fragments while no take runs, so that the idle
// stream wakes the program a few times a second; a take asks for small ones so that the level
// and the partial transcripts follow the voice. The server's capture position, counted in the
// stream's own frames, marks where a take begins and ends, so a take holds the frames captured
// from its start to its stop, whatever the fragment size when it began. (A source that does not
// count what it holds in its latency, such as PulseAudio's null source, lets up to one idle
// fragment from before the start in.)
//
// Threads: libpulse's threaded main loop runs every callback, holding its lock; every other call
// here takes that lock.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "audio/backend.hpp"

namespace audio {
namespace {

using tindrelow::err;
using tindrelow::Result;

constexpr const char* kApplicationName = "tindrelow";
constexpr const char* kStreamName = "Dictation";
constexpr uint32_t kIdleFragmentMs = 250;
constexpr uint32_t kTakeFragmentMs = 20;
// How long the end of a take waits for the server to hand over the frames captured up to it.
constexpr pa_usec_t kEndOfTakeWait = 2 * PA_USEC_PER_SEC;
constexpr uint64_t kNoEnd = std::numeric_limits<uint64_t>::max();

class Locked {
 public:
  explicit Locked(pa_threaded_mainloop* ml) : ml_(ml) { pa_threaded_mainloop_lock(ml_); }
  ~Locked() { pa_threaded_mainloop_unlock(ml_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* ml_;
};

struct Source {
  uint32_t index = PA_INVALID_INDEX;
  std::string name;         // the server's name, what a stream connects to
  std::string description;  // what the user reads, the device's name here
  bool monitor = false;     // the monitor of an output: not a microphone
  pa_sample_spec spec{};
};

class PulseBackend;

class PulseStream final : public Stream {
 public:
  PulseStream(std::shared_ptr<PulseBackend> owner, pa_stream* stream, StreamCallbacks cb, const StreamConfig& config);
  ~PulseStream() override;
  tindrelow::Status play() override;
  void begin_take(const std::function<void()>& start_keeping) override;
  void end_take(const std::function<void()>& stop_keeping) override;

  // Waits (holding the main loop's lock) until the stream has left the creating state.
  tindrelow::Status wait_ready();

 private:
  static void on_state(pa_stream* s, void* user);
  static void on_read(pa_stream* s, size_t, void* user);
  void deliver(const void* data, size_t bytes);
  // Frames captured by the server up to now, in the stream's read coordinates; what was handed
  // over when the server cannot tell.
  uint64_t captured_frames(bool with_transit);
  void ask_fragments(uint32_t ms);
  pa_threaded_mainloop* ml() const;

  std::shared_ptr<PulseBackend> owner_;
  pa_stream* stream_;
  StreamCallbacks cb_;
  uint32_t rate_;
  uint16_t channels_;
  size_t frame_bytes_;
  bool closing_ = false;
  // guarded by the main loop's lock
  uint64_t delivered_ = 0;  // frames handed over by the server so far (the read index)
  uint64_t keep_from_ = 0;  // frames before it are dropped (captured before the take began)
  uint64_t keep_until_ = kNoEnd;  // frames from it on are held back (captured after the take ended)
  bool waiting_ = false;
  std::vector<float> silence_;
};

class PulseBackend final : public Backend, public std::enable_shared_from_this<PulseBackend> {
 public:
  PulseBackend() : ml_(pa_threaded_mainloop_new()) {}
  ~PulseBackend() override {
    if (!ml_) return;
    pa_threaded_mainloop_stop(ml_);
    drop_context();
    pa_threaded_mainloop_free(ml_);
  }

  tindrelow::Status start() {
    if (!ml_) return err("cannot create the sound server's main loop");
    pa_threaded_mainloop_set_name(ml_, "tindrelow-pulse");
    if (pa_threaded_mainloop_start(ml_) < 0) return err("cannot start the sound server's main loop");
    Locked lock(ml_);
    return connect_locked();
  }

  Result<std::vector<DeviceInfo>> devices() override {
    Locked lock(ml_);
    if (auto st = listed_locked(); !st) return err(st.error());
    std::vector<DeviceInfo> out;
    for (const auto& s : sources_) out.push_back(info_of(s, !s.monitor));
    return out;
  }

  std::optional<DeviceInfo> default_input_device() override {
    Locked lock(ml_);
    if (!listed_locked()) return std::nullopt;
    for (const auto& s : sources_) {
      if (s.name == default_source_) return info_of(s, true);
    }
    return std::nullopt;
  }

  std::string default_input_config_query() const override { return "pa_context_get_source_info"; }

  Result<StreamConfig> default_input_config(const DeviceInfo& device) override {
    Locked lock(ml_);
    if (auto st = listed_locked(); !st) return err(st.error());
    const Source* s = resolve(device);
    if (!s) return err(pa_strerror(PA_ERR_NOENTITY));
    StreamConfig c;
    // Up to stereo, what a microphone delivers; the server converts the rest.
    c.channels = static_cast<uint16_t>(std::clamp<int>(s->spec.channels, 1, 2));
    c.rate = s->spec.rate;
    c.format = SampleFormat::F32;
    return c;
  }

  Result<std::unique_ptr<Stream>> build_input_stream(const DeviceInfo& device, const StreamConfig& config,
                                                     StreamCallbacks callbacks) override {
    Locked lock(ml_);
    if (auto st = listed_locked(); !st) return err(st.error());
    const Source* s = resolve(device);
    if (!s) return err(pa_strerror(PA_ERR_NOENTITY));
    if (config.format != SampleFormat::F32) return err("unsupported sample format: " + std::string(short_name(config.format)));
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config.rate, static_cast<uint8_t>(config.channels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    if (!pa_sample_spec_valid(&spec)) return err(pa_strerror(PA_ERR_INVALID));
    pa_stream* raw = pa_stream_new(ctx_, kStreamName, &spec, &map);
    if (!raw) return err(pa_strerror(pa_context_errno(ctx_)));
    auto stream = std::make_unique<PulseStream>(shared_from_this(), raw, std::move(callbacks), config);
    pa_buffer_attr attr = fragments(spec, kIdleFragmentMs);
    // The system default is left to the server, which moves the stream whenever its default
    // source changes (a headset plugged in, the user's choice in the sound settings). A
    // microphone chosen by name stays, even when it was the default as the default changes; if
    // it goes away, the stream fails and the audio thread opens what the setting asks for.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (!device.follow_default) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
    const char* source = device.follow_default ? nullptr : s->name.c_str();
    if (pa_stream_connect_record(raw, source, &attr, flags) < 0) return err(pa_strerror(pa_context_errno(ctx_)));
    if (auto st = stream->wait_ready(); !st) return err(st.error());
    return std::unique_ptr<Stream>(std::move(stream));
  }

  static pa_buffer_attr fragments(const pa_sample_spec& spec, uint32_t ms) {
    pa_buffer_attr a;
    a.maxlength = static_cast<uint32_t>(-1);
    a.tlength = a.prebuf = a.minreq = static_cast<uint32_t>(-1);
    a.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(ms) * PA_USEC_PER_MSEC, &spec));
    return a;
  }

  // Waits for an operation to finish (holding the lock); its callback signals the main loop.
  void wait(pa_operation* op) {
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(ml_);
    pa_operation_unref(op);
  }

  static void signal_done(pa_stream*, int, void* user) {
    pa_threaded_mainloop_signal(static_cast<PulseBackend*>(user)->ml_, 0);
  }

  // Reads the server's default source and its list of sources afresh; a change notified while
  // a reading runs reads once more after it.
  void refresh_locked() {
    if (refreshing_) {
      refresh_again_ = true;
      return;
    }
    refreshing_ = true;
    pending_.clear();
    if (pa_operation* op = pa_context_get_server_info(ctx_, on_server_info, this)) pa_operation_unref(op);
    pa_operation* op = pa_context_get_source_info_list(ctx_, on_source_info, this);
    if (op) {
      pa_operation_unref(op);
    } else {
      refreshing_ = false;
    }
  }

  pa_threaded_mainloop* ml_;
  pa_context* ctx_ = nullptr;

 private:
  DeviceInfo info_of(const Source& s, bool input) const {
    DeviceInfo d;
    d.id = static_cast<int>(s.index);
    d.name = s.description.empty() ? s.name : s.description;
    d.input = input;
    d.epoch = epoch_;
    return d;
  }

  // The source a device stands for: by its index in this connection's list, else (a device of an
  // earlier connection, the server restarted since) by its name.
  const Source* resolve(const DeviceInfo& device) const {
    for (const auto& s : sources_) {
      if (device.epoch == epoch_ && static_cast<int>(s.index) == device.id) return &s;
    }
    if (!device.name) return nullptr;
    for (const auto& s : sources_) {
      if ((s.description.empty() ? s.name : s.description) == *device.name) return &s;
    }
    return nullptr;
  }

  // Connected, with a complete list of sources, read after every change notified so far.
  tindrelow::Status listed_locked() {
    if (auto st = connect_locked(); !st) return st;
    while ((!listed_ || refreshing_) && ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) {
      pa_threaded_mainloop_wait(ml_);
    }
    if (!listed_) return err(ctx_ ? pa_strerror(pa_context_errno(ctx_)) : "not connected to the sound server");
    return {};
  }

  void drop_context() {
    if (!ctx_) return;
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }

  // A connection that works, made anew when the server went away since (restarted, crashed).
  tindrelow::Status connect_locked() {
    if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) return {};
    drop_context();
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, kApplicationName);
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, kApplicationName);
    ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(ml_), kApplicationName, props);
    pa_proplist_free(props);
    if (!ctx_) return err("cannot create a sound server context");
    pa_context_set_state_callback(ctx_, on_context_state, this);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      std::string why = pa_strerror(pa_context_errno(ctx_));
      drop_context();
      return err(why);
    }
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(ctx_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        std::string why = pa_strerror(pa_context_errno(ctx_));
        drop_context();
        return err(why);
      }
      pa_threaded_mainloop_wait(ml_);
    }
    ++epoch_;
    listed_ = false;
    refreshing_ = refresh_again_ = false;
    sources_.clear();
    pa_context_set_subscribe_callback(ctx_, on_event, this);
    if (pa_operation* op = pa_context_subscribe(
            ctx_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER), nullptr,
            nullptr)) {
      pa_operation_unref(op);
    }
    refresh_locked();
    return {};
  }

  static void on_context_state(pa_context*, void* user) {
    pa_threaded_mainloop_signal(static_cast<PulseBackend*>(user)->ml_, 0);
  }

  static void on_event(pa_context*, pa_subscription_event_type_t, uint32_t, void* user) {
    static_cast<PulseBackend*>(user)->refresh_locked();
  }

  static void on_server_info(pa_context*, const pa_server_info* info, void* user) {
    auto* self = static_cast<PulseBackend*>(user);
    self->pending_default_ = info && info->default_source_name ? info->default_source_name : "";
  }

  static void on_source_info(pa_context*, const pa_source_info* info, int eol, void* user) {
    auto* self = static_cast<PulseBackend*>(user);
    if (eol == 0 && info) {
      Source s;
      s.index = info->index;
      s.name = info->name ? info->name : "";
      s.description = info->description ? info->description : "";
      s.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
      s.spec = info->sample_spec;
      self->pending_.push_back(std::move(s));
      return;
    }
    if (eol > 0) {
      self->sources_ = std::move(self->pending_);
      self->default_source_ = self->pending_default_;
      self->listed_ = true;
    }
    self->pending_.clear();
    self->refreshing_ = false;
    pa_threaded_mainloop_signal(self->ml_, 0);
    if (self->refresh_again_) {
      self->refresh_again_ = false;
      self->refresh_locked();
    }
  }

  // guarded by the main loop's lock
  uint64_t epoch_ = 0;  // connections made so far; a device's epoch names its connection
  std::vector<Source> sources_, pending_;
  std::string default_source_, pending_default_;
  bool listed_ = false;
  bool refreshing_ = false;
  bool refresh_again_ = false;
};

PulseStream::PulseStream(std::shared_ptr<PulseBackend> owner, pa_stream* stream, StreamCallbacks cb,
                         const StreamConfig& config)
    : owner_(std::move(owner)),
      stream_(stream),
      cb_(std::move(cb)),
      rate_(config.rate),
      channels_(config.channels),
      frame_bytes_(sizeof(float) * config.channels) {
  pa_stream_set_state_callback(stream_, on_state, this);
  pa_stream_set_read_callback(stream_, on_read, this);
}

pa_threaded_mainloop* PulseStream::ml() const { return owner_->ml_; }

PulseStream::~PulseStream() {
  Locked lock(ml());
  closing_ = true;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

tindrelow::Status PulseStream::wait_ready() {
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) return {};
    if (!PA_STREAM_IS_GOOD(state)) return err(pa_strerror(pa_context_errno(owner_->ctx_)));
    pa_threaded_mainloop_wait(ml());
  }
}

tindrelow::Status PulseStream::play() {
  Locked lock(ml());
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return err(pa_strerror(pa_context_errno(owner_->ctx_)));
  pa_operation* op = pa_stream_cork(stream_, 0, PulseBackend::signal_done, owner_.get());
  if (!op) return err(pa_strerror(pa_context_errno(owner_->ctx_)));
  owner_->wait(op);
  return {};
}

void PulseStream::on_state(pa_stream* s, void* user) {
  auto* self = static_cast<PulseStream*>(user);
  pa_threaded_mainloop_signal(self->ml(), 0);
  const pa_stream_state_t state = pa_stream_get_state(s);
  if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && !self->closing_ && self->cb_.error) {
    // The server ends a stream whose microphone went away before it tells of the source's
    // removal: the list is read again at once, so that opening anew (which waits for it) does not
    // pick the microphone that is gone.
    if (pa_context_get_state(pa_stream_get_context(s)) == PA_CONTEXT_READY) self->owner_->refresh_locked();
    self->cb_.error(pa_strerror(pa_context_errno(pa_stream_get_context(s))));
  }
}

void PulseStream::on_read(pa_stream* s, size_t, void* user) {
  auto* self = static_cast<PulseStream*>(user);
  for (;;) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
    self->deliver(data, bytes);
    pa_stream_drop(s);
  }
}

void PulseStream::deliver(const void* data, size_t bytes) {
  const uint64_t frames = bytes / frame_bytes_;
  const uint64_t first = delivered_;
  delivered_ += frames;
  const uint64_t from = std::max(first, keep_from_), to = std::min(delivered_, keep_until_);
  if (from < to && cb_.data_f32) {
    const size_t count = static_cast<size_t>(to - from) * channels_;
    const float* samples;
    if (data) {
      samples = static_cast<const float*>(data) + static_cast<size_t>(from - first) * channels_;
    } else {
      // A hole in the stream (the server lost frames): silence keeps the time line.
      silence_.assign(count, 0.0f);
      samples = silence_.data();
    }
    cb_.data_f32(std::span<const float>(samples, count));
  }
  if (waiting_ && delivered_ >= keep_until_) pa_threaded_mainloop_signal(ml(), 0);
}

uint64_t PulseStream::captured_frames(bool with_transit) {
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return delivered_;
  owner_->wait(pa_stream_update_timing_info(stream_, PulseBackend::signal_done, owner_.get()));
  // The server's write index (what its queue holds for us, counted from the stream's start),
  // plus what the device holds and what is on its way. The stream's own clock would also take
  // off a monitored output's buffer, which would end a take before frames it already holds.
  // The time the answer took on its way counts only where `with_transit` says so: a frame
  // captured meanwhile is one more to wait for at a stop, but at a start it may not exist.
  const pa_timing_info* t = pa_stream_get_timing_info(stream_);
  if (!t || t->write_index_corrupt || t->write_index < 0) return delivered_;
  const uint64_t queued = static_cast<uint64_t>(t->write_index) / frame_bytes_;
  const pa_usec_t held = t->source_usec + (with_transit ? t->transport_usec : 0);
  return std::max<uint64_t>(delivered_, queued + held * rate_ / PA_USEC_PER_SEC);
}

void PulseStream::ask_fragments(uint32_t ms) {
  const pa_sample_spec* spec = pa_stream_get_sample_spec(stream_);
  if (!spec || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
  const pa_buffer_attr attr = PulseBackend::fragments(*spec, ms);
  if (pa_operation* op = pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr)) pa_operation_unref(op);
}

void PulseStream::begin_take(const std::function<void()>& start_keeping) {
  Locked lock(ml());
  keep_from_ = captured_frames(false);
  keep_until_ = kNoEnd;
  start_keeping();
  ask_fragments(kTakeFragmentMs);
}

void PulseStream::end_take(const std::function<void()>& stop_keeping) {
  {
    Locked lock(ml());
    keep_until_ = captured_frames(true);
    // The server hands the rest over within a fragment or so; a stalled source gets up to the
    // limit, after which the take ends with what arrived.
    bool late = false;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(ml());
    struct Timer {
      pa_threaded_mainloop* ml;
      bool* late;
    } timer{ml(), &late};
    pa_time_event* limit = pa_context_rttime_new(
        pa_stream_get_context(stream_), pa_rtclock_now() + kEndOfTakeWait,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
          auto* t = static_cast<Timer*>(user);
          *t->late = true;
          pa_threaded_mainloop_signal(t->ml, 0);
        },
        &timer);
    waiting_ = true;
    while (delivered_ < keep_until_ && !late && pa_stream_get_state(stream_) == PA_STREAM_READY) {
      pa_threaded_mainloop_wait(ml());
    }
    waiting_ = false;
    if (limit) api->time_free(limit);
  }
  // Frames past the end are held back while the buffer closes the take.
  stop_keeping();
  Locked lock(ml());
  keep_until_ = kNoEnd;
  keep_from_ = captured_frames(false);
  ask_fragments(kIdleFragmentMs);
}

}  // namespace

Result<std::shared_ptr<Backend>> pulse_backend() {
  static std::mutex mu;
  static std::shared_ptr<PulseBackend>* kept = nullptr;  // kept until exit, like the audio thread
  std::lock_guard lock(mu);
  if (kept) return std::shared_ptr<Backend>(*kept);
  auto backend = std::make_shared<PulseBackend>();
  if (auto st = backend->start(); !st) return err(st.error());
  kept = new std::shared_ptr<PulseBackend>(std::move(backend));
  return std::shared_ptr<Backend>(*kept);
}

}  // namespace audio
