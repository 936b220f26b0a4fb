/*
 * Runs the dictation application under the control of JSON lines: operations come in through
 * Driver::handle, and events, window changes, engine calls, answers and errors go out through the
 * sink. The constructor builds a lib::App on fake ports, a scripted engine and a virtual or
 * counting real clock, which report to or draw on the shared Driver::Impl. Commands and key events
 * run on the MainLoop thread, and audio commands pass through a relay thread. The destructor lets
 * the dictation threads end before it takes apart what they use.
 */
#include "headless/driver.hpp"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "audio/audio.hpp"
#include "audio/fake_backend.hpp"
#include "audio/wav.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "config/keychain.hpp"
#include "config/settings.hpp"
#include "engine/engine.hpp"
#include "headless/stand_ins.hpp"
#include "headless/virtual_clock.hpp"
#include "hotkeys/hotkey.hpp"
#include "inject/inject.hpp"
#include "lib/app.hpp"
#include "lib/app_state.hpp"
#include "lib/dictation_hooks.hpp"
#include "lib/dispatch.hpp"
#include "lib/engine_start.hpp"
#include "lib/startup.hpp"
#include "ui/web_assets.hpp"

namespace headless {

using tindrelow::err;
using tindrelow::Json;
using tindrelow::Result;
using tindrelow::Status;
using namespace std::chrono_literals;

namespace {

// FNV-1a over the bytes of the samples, in hex.
std::string digest(std::span<const float> samples) {
  // Works on the bit patterns, not the values: a lone 0.0 and a lone -0.0 give different digests.
  uint64_t h = 1469598103934665603ull;
  const auto* bytes = reinterpret_cast<const unsigned char*>(samples.data());
  for (size_t i = 0; i < samples.size_bytes(); ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  // Room for 16 hex digits and the closing zero.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// The system clock, counting the threads it paces so that "wait_idle" can tell when the
// dictation threads are done.
class CountingClock final : public lib::Clock {
 public:
  lib::TimePoint now() override { return lib::system_clock().now(); }
  void sleep_for(lib::Duration d) override { lib::system_clock().sleep_for(d); }
  bool wait_for(lib::Duration timeout, const std::function<bool(lib::Duration)>& attempt) override {
    return lib::system_clock().wait_for(timeout, attempt);
  }
  // Each enter needs its leave; a thread that misses it keeps the count above zero, and wait_idle
  // then runs into its time limit.
  void enter() override { ++threads_; }
  void leave() override { --threads_; }
  size_t threads() const { return threads_.load(); }

 private:
  std::atomic<size_t> threads_{0};
};

// Always reports that no key is stored and accepts writes without keeping them, so a run neither
// reads nor changes the user's keychain.
class MemoryStore final : public config::SecretStore {
 public:
  Result<std::optional<std::string>> read() override { return std::optional<std::string>{}; }
  Status write(const std::string&) override { return {}; }
};

// The event loop's thread: tasks run one at a time, in the order they were posted.
class MainLoop final : public lib::MainThread {
 public:
  MainLoop() : thread_([this] { serve(); }) {}
  ~MainLoop() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
  }
  bool is_current() const override { return std::this_thread::get_id() == thread_.get_id(); }
  // Runs the task on the loop and waits for it.
  void run(const std::function<void()>& task) {
    // Must not be called on the loop's own thread: the task would queue behind its caller, which
    // is waiting for it. The task must not throw either, as serve has nothing to catch it.
    std::promise<void> done;
    post([&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
  }
  // running_ covers the time when a task has left the queue but is not finished. Without it,
  // wait_idle could report idle in the middle of the last task.
  bool empty() {
    std::lock_guard lock(mu_);
    return tasks_.empty() && !running_;
  }

 private:
  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
      // An empty queue gets past the wait only when stop_ is set, so tasks posted before the
      // destructor ran are still carried out.
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      running_ = true;
      // The lock is released while the task runs, so the task can post further ones without a
      // deadlock.
      lock.unlock();
      task();
      lock.lock();
      running_ = false;
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  bool running_ = false;
  // Declared last because the constructor starts serve at once, and the mutex, queue and flags
  // above must exist by then.
  std::thread thread_;
};

}  // namespace

struct Driver::Impl {
  Options opt;
  Sink sink;
  const std::chrono::steady_clock::time_point born = std::chrono::steady_clock::now();
  // Several threads write output; this lets one line at a time into the sink.
  std::mutex out_mu;
  std::filesystem::path data_dir;
  // Set when the constructor made a temporary directory itself; only then does the destructor
  // delete it.
  bool own_dir = false;

  // Exactly one of these two is set. A null vclock means real time throughout the driver.
  std::shared_ptr<VirtualClock> vclock;
  std::shared_ptr<CountingClock> rclock;
  std::shared_ptr<lib::DictationHooks> hooks = std::make_shared<lib::DictationHooks>();
  std::shared_ptr<audio::FakeBackend> backend = std::make_shared<audio::FakeBackend>();
  std::shared_ptr<MainLoop> main = std::make_shared<MainLoop>();
  std::unique_ptr<lib::App> app;
  std::shared_ptr<lib::AppState> st;

  // The core's audio commands pass a relay on their way to the audio thread. While the relay is
  // stalled it holds Stop and Cut (and so their replies), like an audio thread that hangs.
  tindrelow::Sender<audio::Cmd> audio_thread_tx;
  std::thread relay;
  std::mutex relay_mu;
  bool stalled = false;
  // Commands caught during a stall, in order of arrival. relay_mu guards this and `stalled`.
  std::vector<audio::Cmd> held;

  // What the fake desktop holds.
  std::mutex desk_mu;
  std::map<std::string, bool> visible{{"main", true}, {"bar", false}, {"guide", false}};
  // Kept apart from `visible`, so the bar window can be taken away and brought back without losing
  // whether it was shown.
  bool bar_exists = true;
  std::optional<lib::FrontApp> front;
  std::optional<std::string> clipboard;  // the clipboard's text (none: an image, or nothing)
  std::optional<std::string> keys_fail;  // the paste keystroke fails with this text
  std::vector<std::string> typed;        // what the application in front received
  std::deque<Json> chat_replies;
  // Names of threads whose start is refused. Each entry serves for one refusal, so a name added
  // twice is refused twice.
  std::multiset<std::string> refuse;

  // The microphone: audio queued to arrive as time runs, and what it delivers meanwhile.
  std::mutex mic_mu;
  std::deque<float> live;  // device format, interleaved
  // When false, the microphone sends nothing once `live` is used up, though time goes on.
  bool idle_silence = true;
  uint64_t delivered_frames = 0;  // frames delivered by the passing of time
  std::thread feeder;             // real clock only
  std::atomic<bool> feeding{true};

  // The scripted engine.
  struct EngineScript {
    std::mutex mu;
    std::deque<Json> script;
    ToneWords words;
    std::string fallback;
    std::string kind;
  };
  // load_engine fills this while decode may be reading it on another thread, hence its own mutex.
  std::shared_ptr<EngineScript> engine_script = std::make_shared<EngineScript>();

  lib::Clock& clock() { return vclock ? static_cast<lib::Clock&>(*vclock) : *rclock; }

  void out(Json fields) {
    Json line = Json::object();
    // The "t" and "us" stamps are taken before out_mu, so lines from two threads can reach the
    // sink in a different order than their stamps.
    if (vclock) line["t"] = std::chrono::duration_cast<std::chrono::milliseconds>(vclock->elapsed()).count();
    if (opt.real_stamps) {
      line["us"] = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - born).count();
    }
    for (auto it = fields.begin(); it != fields.end(); ++it) line[it.key()] = it.value();
    const std::string text = tindrelow::to_compact(line);
    std::lock_guard lock(out_mu);
    // Runs under out_mu, so the sink must neither write output through the driver nor log, as log
    // lines come back to out and would deadlock.
    sink(text);
  }
  void error(const std::string& message) { out(Json{{"error", message}}); }

  // --- audio -------------------------------------------------------------------------------
  // 16 kHz mono into the device's format.
  std::vector<float> to_device(const std::vector<float>& mono16k) const {
    if (opt.rate == 16000 && opt.channels == 1) return mono16k;
    // Resamples by linear interpolation. At 48000 Hz, 16000 samples become 48000 frames; frame 4
    // lies at position 1.33, a third of the way from sample 1 to sample 2.
    const size_t frames = static_cast<size_t>(static_cast<double>(mono16k.size()) * opt.rate / 16000.0);
    std::vector<float> out;
    out.reserve(frames * opt.channels);
    for (size_t j = 0; j < frames; ++j) {
      const double pos = static_cast<double>(j) * 16000.0 / opt.rate;
      const size_t k = static_cast<size_t>(pos);
      // Past the end the last sample is repeated. An empty input gives no frames, so size() - 1 is
      // never computed for it.
      const float a = mono16k[std::min(k, mono16k.size() - 1)];
      const float b = mono16k[std::min(k + 1, mono16k.size() - 1)];
      const float v = a + (b - a) * static_cast<float>(pos - static_cast<double>(k));
      for (uint16_t c = 0; c < opt.channels; ++c) out.push_back(v);
    }
    return out;
  }

  // 10 ms of audio: 480 frames at 48000 Hz. At least 1, or the loops that step by it would never
  // end at a rate below 100.
  size_t block_frames() const { return std::max<size_t>(opt.rate / 100, 1); }

  // Skips the `live` queue and does not count in delivered_frames, so the whole sound arrives at
  // once without using up any time. It is still cut into 10 ms blocks, as a device would deliver
  // it.
  void push_now(const std::vector<float>& samples) {
    const size_t block = block_frames() * opt.channels;
    for (size_t i = 0; i < samples.size(); i += block) {
      const size_t n = std::min(block, samples.size() - i);
      backend->push(std::span<const float>(samples.data() + i, n));
    }
  }

  // Delivers `frames` frames as the microphone would: queued audio first, then its idle output.
  void deliver(uint64_t frames) {
    std::vector<float> buf;
    while (frames > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(frames, block_frames()));
      buf.clear();
      {
        std::lock_guard lock(mic_mu);
        const size_t want = n * opt.channels;
        const size_t have = std::min(want, live.size());
        buf.assign(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(have));
        live.erase(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(have));
        // A block with too little queued audio is filled up with silence. With idle_silence off it
        // goes out short, or not at all when empty; the frames count as passed either way.
        if (have < want && idle_silence) buf.resize(want, 0.0f);
      }
      // Pushed after mic_mu is released, so the backend never runs under that lock.
      if (!buf.empty()) backend->push(std::span<const float>(buf));
      frames -= n;
    }
  }

  void deliver_until(lib::TimePoint t) {
    // Subtracting elapsed() from now() gives the clock's start, so `due` is the total owed since
    // then. Using totals keeps rounding from adding up: at 44100 Hz, 5 ms owe 220 frames (220.5
    // cut off) and 10 ms owe 441, so the second step delivers 221.
    const double secs = std::chrono::duration<double>(t - (vclock->now() - vclock->elapsed())).count();
    const auto due = static_cast<uint64_t>(secs * opt.rate);
    if (due > delivered_frames) deliver(due - delivered_frames);
    // A time at or before the last one delivers nothing and must not turn the count back.
    delivered_frames = std::max(delivered_frames, due);
  }

  void feed_real_time() {
    auto next = std::chrono::steady_clock::now();
    while (feeding.load()) {
      // Waiting for a fixed point in time keeps delays from adding up: after a late wake, the next
      // waits are shorter until the feed has caught up.
      next += 10ms;
      std::this_thread::sleep_until(next);
      deliver(block_frames());
    }
  }

  // Waits until the audio thread has served every command sent so far.
  void sync_audio() {
    // The Snapshot takes the same way through the relay as the application's commands, so its
    // reply comes after theirs. A stall does not hold it, so this returns even then, with the held
    // Stop and Cut still unserved. The capture itself is thrown away.
    auto [tx, rx] = tindrelow::channel<std::optional<audio::Capture>>();
    if (st->audio_tx.send(audio::Snapshot{std::move(tx)})) (void)rx.recv_timeout(10s);
  }

  void run_relay(tindrelow::Receiver<audio::Cmd> rx) {
    while (auto cmd = rx.recv()) {
      const bool holds_reply = std::holds_alternative<audio::Stop>(*cmd) || std::holds_alternative<audio::Cut>(*cmd);
      // Kept until the command is forwarded or held. stall_audio releases held commands under the
      // same lock, so they go ahead of anything that arrives after the stall ends.
      std::lock_guard lock(relay_mu);
      if (stalled && holds_reply) {
        held.push_back(std::move(*cmd));
      } else {
        forward(std::move(*cmd));
      }
    }
  }

  void stall_audio(bool on) {
    std::lock_guard lock(relay_mu);
    stalled = on;
    // Turning the stall on only sets the flag; commands are collected by run_relay from then on.
    if (on) return;
    for (auto& cmd : held) forward(std::move(cmd));
    held.clear();
  }

  // Two overloads, because Snapshot is answered with an optional capture, and Stop and Cut with a
  // result. No capture, or an error, passes unchanged.
  static void strip(std::optional<audio::Capture>& reply) {
    if (reply) reply->pcm.reset();
  }
  static void strip(tindrelow::Result<audio::Capture>& reply) {
    if (reply.ok()) reply.value().pcm.reset();
  }

  // GCC 12 wrongly reports parts of a moved optional Capture as used uninitialized here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  // Puts a channel of its own in place of the command's reply, waits for the audio thread's
  // answer, strips it and sends it to the original receiver. The relay handles nothing else in the
  // meantime. If the audio thread is gone, it returns without sending a reply.
  template <class R, class C>
  void forward_stripped(C c) {
    auto [tx, rx] = tindrelow::channel<R>();
    auto to = std::move(c.reply);
    c.reply = std::move(tx);
    if (!audio_thread_tx.send(std::move(c))) return;
    auto got = rx.recv();  // the audio thread answers every command it serves at once
    if (!got) return;
    strip(*got);
    (void)to.send(std::move(*got));
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  // Hands a command to the audio thread; with whole_conversion, its reply comes back through
  // here without the 16 kHz form.
  void forward(audio::Cmd cmd) {
    if (opt.whole_conversion) {
      if (auto* snap = std::get_if<audio::Snapshot>(&cmd)) {
        return forward_stripped<std::optional<audio::Capture>>(std::move(*snap));
      }
      if (auto* stop = std::get_if<audio::Stop>(&cmd)) {
        return forward_stripped<tindrelow::Result<audio::Capture>>(std::move(*stop));
      }
      if (auto* cut = std::get_if<audio::Cut>(&cmd)) {
        return forward_stripped<tindrelow::Result<audio::Capture>>(std::move(*cut));
      }
    }
    (void)audio_thread_tx.send(std::move(cmd));
  }

  // --- engine ------------------------------------------------------------------------------
  Result<std::string> decode(std::span<const float> samples, const std::string& language) {
    // The entry stays an empty object when the script has run out; the result then comes from the
    // tones, if words were given, or else from the fallback.
    Json entry = Json::object();
    ToneWords words;
    std::string fallback;
    {
      // Everything needed is moved or copied out under the lock, so a long delay_ms below does not
      // hold up load_engine or another decode.
      std::lock_guard lock(engine_script->mu);
      if (!engine_script->script.empty()) {
        entry = std::move(engine_script->script.front());
        engine_script->script.pop_front();
      }
      words = engine_script->words;
      fallback = engine_script->fallback;
    }
    // Always real time, even when the scripted delay runs on the virtual clock, so decode_us is no
    // measure of virtual time.
    const auto began = std::chrono::steady_clock::now();
    if (entry.contains("delay_ms")) clock().sleep_for(std::chrono::milliseconds(entry["delay_ms"].get<int64_t>()));
    Result<std::string> result = err("");
    // "error" wins over "text". An entry with only delay_ms waits and then answers like an
    // unscripted call.
    if (entry.contains("error")) {
      result = err(entry["error"].get<std::string>());
    } else if (entry.contains("text")) {
      result = entry["text"].get<std::string>();
    } else if (!words.empty()) {
      result = hear_tones(samples, words);
    } else {
      result = fallback;
    }
    Json call{{"samples", samples.size()}, {"language", language}};
    if (opt.sample_digests) call["digest"] = digest(samples);
    if (opt.real_stamps) {
      call["decode_us"] =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count();
    }
    if (result) {
      call["text"] = *result;
    } else {
      call["error"] = result.error();
    }
    out(Json{{"engine_call", call}});
    return result;
  }

  Status load_engine(const Json& in) {
    const std::string kind = in.value("kind", "whisper");
    if (kind == "none") {
      *st->engine.lock() = std::nullopt;
      return {};
    }
    // All three kinds are answered by decode, so "groq" sends no request here either.
    engine::Engine::Kind k;
    if (kind == "whisper") {
      k = engine::Engine::Kind::Whisper;
    } else if (kind == "parakeet") {
      k = engine::Engine::Kind::Parakeet;
    } else if (kind == "groq") {
      k = engine::Engine::Kind::Groq;
    } else {
      return err("unknown engine kind: " + kind);
    }
    {
      // Filled before the engine is installed below, so the new engine's first decode cannot take
      // an entry meant for the old one. A new load replaces the script; entries left over are
      // dropped.
      std::lock_guard lock(engine_script->mu);
      engine_script->script.clear();
      if (in.contains("script")) {
        for (const auto& e : in["script"]) engine_script->script.push_back(e);
      }
      engine_script->words.clear();
      if (in.contains("words")) {
        for (auto it = in["words"].begin(); it != in["words"].end(); ++it) {
          engine_script->words[it.key()] = it.value().get<double>();
        }
      }
      engine_script->fallback = in.value("default", "");
      engine_script->kind = kind;
    }
    *st->engine.lock() = engine::Engine::scripted(
        k, [this](std::span<const float> s, const std::string& language) { return decode(s, language); });
    return {};
  }

  // --- settings and hotkeys ------------------------------------------------------------------
  Status merge_settings(const Json& values) {
    // Locked from reading to writing, so a change made by another thread in between cannot be
    // lost.
    auto s = st->settings.lock();
    Json j = config::settings_json(*s);
    // Replaces whole top-level values: an object or list given for a key takes the place of the
    // old one and is not merged into it. If the result does not parse, the old settings stay.
    for (auto it = values.begin(); it != values.end(); ++it) j[it.key()] = it.value();
    auto parsed = config::parse_settings(tindrelow::to_compact(j));
    if (!parsed) return err("settings do not fit the settings record");
    *s = std::move(*parsed);
    return {};
  }

  // The hotkeys the settings name, in their slots, as a successful registration leaves them.
  void register_hotkeys() {
    // A text that does not parse empties its slot; a later "press" for it is then answered with an
    // error.
    config::Settings s = st->settings.snapshot();
    auto show = hotkeys::parse_hotkey(s.hotkey);
    auto mute = hotkeys::parse_hotkey(s.mute_hotkey);
    *st->show_registered.lock() = show ? std::optional<lib::Hotkey>(*show) : std::nullopt;
    *st->mute_registered.lock() = mute ? std::optional<lib::Hotkey>(*mute) : std::nullopt;
  }

  Result<lib::Hotkey> hotkey_of(const Json& in) {
    // A "combo" is used as given, registered or not. Otherwise "key" picks a slot, where anything
    // but "show" means mute.
    if (in.contains("combo")) {
      auto parsed = hotkeys::parse_hotkey(in["combo"].get<std::string>());
      if (!parsed) return err(parsed.error());
      return *parsed;
    }
    const std::string key = in.value("key", "mute");
    auto slot = key == "show" ? st->show_registered.snapshot() : st->mute_registered.snapshot();
    if (!slot) return err("no hotkey registered for " + key);
    return *slot;
  }

  void key(const lib::Hotkey& hk, bool pressed) {
    // The handler runs on the main loop, as key events do in dispatch here, and sync_audio then
    // waits for the audio commands it sent, so the next op finds them served unless the audio is
    // stalled.
    main->run([&] { lib::hotkey_handler(*app, hk, pressed); });
    sync_audio();
  }

  // --- the op table -------------------------------------------------------------------------
  bool handle(const Json& in);
  void call(const Json& in);
  void audio_op(const Json& in);
  void wait_idle(const Json& in);
  void state_op();
};

namespace {

// Fake desktop ports that report to the driver.
class Windows final : public lib::WindowHost {
 public:
  explicit Windows(Driver::Impl& d) : d_(d) {}
  // Takes desk_mu itself, so it must be called without that lock; the methods below therefore
  // check first and lock afterwards.
  bool exists(std::string_view l) override {
    std::lock_guard lock(d_.desk_mu);
    return d_.visible.count(std::string(l)) > 0 && (l != "bar" || d_.bar_exists);
  }
  Status show(std::string_view l) override { return set(l, true); }
  Status hide(std::string_view l) override { return set(l, false); }
  Status unminimize(std::string_view l) override { return ok_if(l); }
  Status set_focus(std::string_view l) override { return ok_if(l); }
  Result<bool> is_visible(std::string_view l) override {
    if (!exists(l)) return err("window missing");
    std::lock_guard lock(d_.desk_mu);
    // The lookup cannot add a window: exists has just found the label, and labels are never
    // removed.
    return d_.visible[std::string(l)];
  }
  Result<bool> is_minimized(std::string_view l) override {
    if (!exists(l)) return err("window missing");
    return false;
  }
  Result<lib::Size> outer_size(std::string_view l) override {
    if (!exists(l)) return err("window missing");
    return lib::Size{580, 108};
  }
  Status set_outer_position(std::string_view l, lib::Position) override { return ok_if(l); }
  Status set_always_on_top(std::string_view l, bool) override { return ok_if(l); }
  Status set_visible_on_all_workspaces(std::string_view l, bool) override { return ok_if(l); }
  Result<std::optional<lib::Monitor>> primary_monitor() override { return std::optional<lib::Monitor>(monitor()); }
  Result<std::vector<lib::Monitor>> available_monitors() override { return std::vector<lib::Monitor>{monitor()}; }
  void* native_window(std::string_view) override { return nullptr; }
  void on_close_requested(std::string_view, std::function<bool()>) override {}

 private:
  static lib::Monitor monitor() { return lib::Monitor{{0, 0}, {1920, 1080}, 1.0}; }
  // Focus, position and the like are checked for a known window but neither recorded nor reported.
  Status ok_if(std::string_view l) { return exists(l) ? Status{} : Status(err("window missing")); }
  Status set(std::string_view l, bool on) {
    if (!exists(l)) return err("window missing");
    {
      std::lock_guard lock(d_.desk_mu);
      d_.visible[std::string(l)] = on;
    }
    // Written after desk_mu is released, so the sink never runs under it. Each call gives a line,
    // even if the window was already in that state.
    d_.out(Json{{"window", std::string(on ? "show " : "hide ") + std::string(l)}});
    return {};
  }
  Driver::Impl& d_;
};

class Events final : public lib::EventSink {
 public:
  explicit Events(Driver::Impl& d) : d_(d) {}
  void emit(std::string_view event, std::string payload) override { report(event, payload); }
  void emit_to(std::string_view label, std::string_view event, std::string payload) override {
    // The label in front, as in "bar>name", tells an event for one window from a plain emit.
    report(std::string(label) + ">" + std::string(event), payload);
  }

 private:
  void report(std::string_view event, const std::string& payload) {
    // A payload that is not valid JSON is still reported, as a string with its raw text.
    auto value = tindrelow::parse_strict(payload);
    d_.out(Json{{"event", std::string(event)}, {"payload", value ? *value : Json(payload)}});
  }
  Driver::Impl& d_;
};

class Front final : public lib::FrontmostApp {
 public:
  explicit Front(Driver::Impl& d) : d_(d) {}
  std::optional<lib::FrontApp> query() override {
    std::lock_guard lock(d_.desk_mu);
    return d_.front;
  }

 private:
  Driver::Impl& d_;
};

class DataPaths final : public lib::Paths {
 public:
  explicit DataPaths(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Result<std::filesystem::path> app_data_dir() override { return dir_; }
  Result<std::filesystem::path> resource_dir() override { return dir_ / "resources"; }

 private:
  std::filesystem::path dir_;
};

class Clipboard final : public inject::Clipboard {
 public:
  explicit Clipboard(Driver::Impl& d) : d_(d) {}
  Result<std::optional<std::string>> get_text() override {
    std::lock_guard lock(d_.desk_mu);
    return d_.clipboard;
  }
  Status set_text(std::string_view text) override {
    {
      std::lock_guard lock(d_.desk_mu);
      d_.clipboard = std::string(text);
    }
    d_.out(Json{{"clipboard", std::string(text)}});
    return {};
  }

 private:
  Driver::Impl& d_;
};

// The paste keystroke: the application in front takes the clipboard's text.
class Keys final : public inject::KeySynth {
 public:
  explicit Keys(Driver::Impl& d) : d_(d) {}
  Status synth_paste_keys(const inject::PasteChord&) override {
    std::optional<std::string> text;
    {
      std::lock_guard lock(d_.desk_mu);
      // A failed keystroke adds nothing to `typed` and writes no line. The failure stays in force
      // until a "paste_fails" op without "error" clears it.
      if (d_.keys_fail) return err(*d_.keys_fail);
      text = d_.clipboard;
      if (text) d_.typed.push_back(*text);
    }
    // null reports a paste made while the clipboard held no text.
    d_.out(Json{{"typed", text ? Json(*text) : Json(nullptr)}});
    return {};
  }

 private:
  Driver::Impl& d_;
};

// Both models draw on the same queue, one reply per request. A fallback thus uses two: an "error"
// for ollama first, then a "text" for groq. With the queue empty, the request fails with an error
// that names the model asked.
Result<std::string> chat_reply(Driver::Impl& d, const char* to, const std::string& user) {
  Json reply = Json::object();
  {
    std::lock_guard lock(d.desk_mu);
    if (!d.chat_replies.empty()) {
      reply = std::move(d.chat_replies.front());
      d.chat_replies.pop_front();
    }
  }
  d.out(Json{{"chat", Json{{"to", to}, {"user", user}}}});
  if (reply.contains("text")) return reply["text"].get<std::string>();
  return err(reply.value("error", std::string(to) + ": no reply scripted"));
}

}  // namespace

void Driver::Impl::call(const Json& in) {
  const std::string name = in.value("name", "");
  lib::Call c;
  c.name = name;
  c.body = in.contains("args") ? in["args"] : Json::object();
  c.window = in.value("window", "main");
  // Holds its own copy of the name, so the answer may come after this function has returned.
  c.responder = lib::Responder([this, name](lib::Answer a) {
    Json answer{{"name", name}, {"ok", a.ok}};
    if (a.ok) {
      auto v = tindrelow::parse_strict(a.json);
      answer["value"] = v ? *v : Json(a.json);
    } else {
      answer["error"] = a.error;
    }
    out(Json{{"answer", answer}});
  });
  bool handled = false;
  // run waits for the dispatch, so `handled` is set before it is read, and the references stay
  // valid.
  main->run([&] { handled = lib::dispatch_command(*app, std::move(c)); });
  if (!handled) error("unknown command: " + name);
  sync_audio();
}

void Driver::Impl::audio_op(const Json& in) {
  std::vector<float> mono;
  if (in.contains("tone")) {
    const Json& t = in["tone"];
    // Seconds are rounded to whole samples at 16 kHz: 0.25 s gives 4000. The device's own rate
    // comes in later, in to_device.
    mono = tone(t.value("hz", 300.0), static_cast<size_t>(std::llround(t.value("secs", 1.0) * 16000.0)),
                t.value("amp", 0.3f));
  } else if (in.contains("silence")) {
    mono.assign(static_cast<size_t>(std::llround(in["silence"].get<double>() * 16000.0)), 0.0f);
  } else if (in.contains("samples")) {
    mono.assign(in["samples"].get<size_t>(), in.value("value", 0.0f));
  } else if (in.contains("wav")) {
    auto wav = audio::read_wav(in["wav"].get<std::string>());
    if (!wav) return error(wav.error());
    mono = audio::to_whisper_pcm(*wav);
    // A part of the file: "from" seconds on, "secs" long.
    const auto from = std::min(mono.size(), static_cast<size_t>(std::llround(in.value("from", 0.0) * 16000.0)));
    // Both ends are held inside the file. For 3 s of audio with "from" 2 and "secs" 5, from is
    // 32000, len is 80000 and the end is cut to 48000, which leaves the last second.
    const size_t len = in.contains("secs") ? static_cast<size_t>(std::llround(in["secs"].get<double>() * 16000.0))
                                           : mono.size();
    mono = std::vector<float>(mono.begin() + static_cast<std::ptrdiff_t>(from),
                              mono.begin() + static_cast<std::ptrdiff_t>(std::min(mono.size(), from + len)));
  } else {
    return error("audio: give tone, silence, samples or wav");
  }
  std::vector<float> device = to_device(mono);
  if (in.value("now", false)) {
    push_now(device);
    return;
  }
  // Only queued here; it is heard as time passes, after whatever was queued before.
  std::lock_guard lock(mic_mu);
  live.insert(live.end(), device.begin(), device.end());
}

// Until no dictation thread runs, busy is clear and the main thread has nothing left to do. With
// the virtual clock, time runs meanwhile (the loops end at their next tick, a capture time-out
// comes after its 10 s), up to timeout_ms of virtual time; with the real clock it is real time.
void Driver::Impl::wait_idle(const Json& in) {
  const auto limit = std::chrono::milliseconds(in.value("timeout_ms", 30000));
  // With the virtual clock, timeout_ms limits virtual time only, so 60 s of real time bound the
  // wait in case virtual time stops moving.
  const auto real_until = std::chrono::steady_clock::now() + (vclock ? std::chrono::milliseconds(60000) : limit);
  const lib::TimePoint virtual_until = vclock ? vclock->now() + limit : lib::TimePoint{};
  auto threads = [&] { return vclock ? vclock->threads() : rclock->threads(); };
  auto busy = [&] {
    return error("still busy after " + std::to_string(limit.count()) + " ms (" + std::to_string(threads()) +
                 " dictation threads)");
  };
  for (;;) {
    if (vclock) (void)vclock->settle(20s);
    // All three are needed: the last thread may be gone while a task it posted still waits on the
    // main loop.
    if (threads() == 0 && !st->busy.load() && main->empty()) break;
    if (std::chrono::steady_clock::now() > real_until) return busy();
    // With nobody asleep on the clock, what is left (the main thread's last task, a thread on
    // its way out) finishes in real time.
    if (vclock && vclock->step(virtual_until, [&](lib::TimePoint t) { deliver_until(t); })) continue;
    if (vclock && vclock->has_sleepers()) return busy();
    std::this_thread::sleep_for(1ms);
  }
  out(Json{{"idle", true}});
}

void Driver::Impl::state_op() {
  // The values are read one after another, not in a single lock, so the line is a consistent
  // picture only when nothing is running, as after wait_idle.
  Json segments = Json::array();
  for (const auto& s : st->segments.snapshot()) segments.push_back(s);
  auto last = st->last_take.snapshot();
  bool bar_visible;
  Json clip, typed_texts = Json::array();
  {
    std::lock_guard lock(desk_mu);
    bar_visible = visible["bar"];
    clip = clipboard ? Json(*clipboard) : Json(nullptr);
    for (const auto& t : typed) typed_texts.push_back(t);
  }
  out(Json{{"state", Json{{"active", st->active.load()},
                          {"recording", st->recording.load()},
                          {"busy", st->busy.load()},
                          {"bar_visible", bar_visible},
                          {"segments", segments},
                          {"last_take", last ? Json(*last) : Json(nullptr)},
                          {"clipboard", clip},
                          {"typed", typed_texts}}}});
}

// Runs one op on the caller's thread and returns false for "quit" alone. Faulty ops write an error
// line and the session goes on.
bool Driver::Impl::handle(const Json& in) {
  const std::string op = in.value("op", "");
  if (op == "call") {
    call(in);
  } else if (op == "press" || op == "release" || op == "tap") {
    auto hk = hotkey_of(in);
    if (!hk) {
      error(hk.error());
    } else {
      // A tap passes both tests, so it is a press followed by a release.
      if (op != "release") key(*hk, true);
      if (op != "press") key(*hk, false);
    }
  } else if (op == "audio") {
    audio_op(in);
  } else if (op == "mic") {
    std::lock_guard lock(mic_mu);
    idle_silence = in.value("idle", "silence") == "silence";
  } else if (op == "advance") {
    if (!vclock) {
      error("advance needs the virtual clock");
    } else {
      const auto target = vclock->now() + std::chrono::milliseconds(in.value("ms", 0));
      // The callback brings the microphone up to each time the clock reaches, so queued audio
      // arrives in step with the dictation threads.
      if (!vclock->advance_to(target, [&](lib::TimePoint t) { deliver_until(t); })) {
        out(Json{{"warning", "dictation threads were still busy when time moved on"}});
      }
    }
  } else if (op == "sleep") {
    // Real time, even with the virtual clock; "advance" is what moves that one.
    std::this_thread::sleep_for(std::chrono::milliseconds(in.value("ms", 0)));
  } else if (op == "wait_idle") {
    wait_idle(in);
  } else if (op == "engine") {
    if (auto loaded = load_engine(in); !loaded) error(loaded.error());
  } else if (op == "settings") {
    if (auto merged = merge_settings(in.value("values", Json::object())); !merged) {
      error(merged.error());
    } else {
      // Only after a successful merge, so rejected settings leave the registered hotkeys as they
      // were.
      register_hotkeys();
    }
  } else if (op == "frontmost") {
    std::lock_guard lock(desk_mu);
    if (in.contains("name")) {
      front = lib::FrontApp{in["name"].get<std::string>(), in.value("title", "")};
    } else {
      front.reset();
    }
  } else if (op == "clipboard") {
    std::lock_guard lock(desk_mu);
    clipboard = in.contains("text") ? std::optional<std::string>(in["text"].get<std::string>()) : std::nullopt;
  } else if (op == "paste_fails") {
    std::lock_guard lock(desk_mu);
    keys_fail = in.contains("error") ? std::optional<std::string>(in["error"].get<std::string>()) : std::nullopt;
  } else if (op == "chat") {
    std::lock_guard lock(desk_mu);
    // A new list replaces the replies not used yet.
    chat_replies.clear();
    for (const auto& r : in.value("replies", Json::array())) chat_replies.push_back(r);
  } else if (op == "refuse_thread") {
    std::lock_guard lock(desk_mu);
    refuse.insert(in.value("name", ""));
  } else if (op == "bar_window") {
    std::lock_guard lock(desk_mu);
    bar_exists = in.value("exists", true);
  } else if (op == "level") {
    st->level->store(in.value("value", 0.0f), std::memory_order_relaxed);
  } else if (op == "stall_audio") {
    stall_audio(in.value("on", true));
  } else if (op == "state") {
    state_op();
  } else if (op == "quit") {
    return false;
  } else {
    error("unknown op: " + op);
  }
  return true;
}

Driver::Driver(Options options, Sink out) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.opt = std::move(options);
  d.sink = std::move(out);
  // Installed first, so log lines from the setup below are reported too. It refers to this Impl,
  // so the destructor has to remove it before the Impl goes.
  tindrelow::set_log_sink([&d](std::string_view line) { d.out(Json{{"log", std::string(line)}}); });

  if (d.opt.data_dir.empty()) {
    // mkdtemp replaces the X's in place, so it needs a writable string, which then holds the real
    // path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tindrelow-headless-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) {
      d.data_dir = tmpl;
      d.own_dir = true;
    }
  } else {
    d.data_dir = d.opt.data_dir;
    std::error_code ec;
    std::filesystem::create_directories(d.data_dir, ec);
  }

  if (d.opt.virtual_clock) {
    d.vclock = std::make_shared<VirtualClock>();
    if (d.opt.on_awake) d.vclock->set_awake_observer(d.opt.on_awake);
    d.hooks->clock = d.vclock;
  } else {
    d.rclock = std::make_shared<CountingClock>();
    d.hooks->clock = d.rclock;
  }
  // Any other value leaves the voice hook as DictationHooks set it up.
  if (d.opt.voice == "energy") d.hooks->voice = std::make_shared<EnergyVoice>();
  d.hooks->warm = [&d](const std::string& model) { d.out(Json{{"warm", model}}); };
  d.hooks->refuse_thread = [&d](std::string_view what) {
    std::lock_guard lock(d.desk_mu);
    auto it = d.refuse.find(std::string(what));
    if (it == d.refuse.end()) return false;
    // Erasing by iterator removes a single entry; erasing by name would remove all its duplicates.
    d.refuse.erase(it);
    return true;
  };
  // Neither function makes a request. The model or key and the system message are ignored; only
  // the user message is reported.
  d.hooks->chat = format::ChatBackend{
      [&d](const std::string&, const std::string&, const std::string& user) { return chat_reply(d, "ollama", user); },
      [&d](const std::string&, const std::string&, const std::string& user) { return chat_reply(d, "groq", user); }};

  lib::Ports ports;
  ports.windows = std::make_shared<Windows>(d);
  ports.events = std::make_shared<Events>(d);
  ports.main_thread = d.main;
  ports.dictation = d.hooks;
  ports.frontmost = std::make_shared<Front>(d);
  ports.paths = std::make_shared<DataPaths>(d.data_dir);
  ports.clipboard = std::make_shared<Clipboard>(d);
  ports.keys = std::make_shared<Keys>(d);
  // The paste's fixed waits (80 ms and 600 ms) cost nothing on the virtual clock: nothing else
  // needs time to pass while a paste runs.
  if (d.vclock) ports.sleep = [](std::chrono::milliseconds) {};
  d.app = std::make_unique<lib::App>(std::move(ports), *app_config::build_app_context(web_assets::embedded()));

  audio::FakeDevice mic;
  mic.name = "Headless Microphone";
  mic.config = audio::StreamConfig{d.opt.channels, d.opt.rate, audio::SampleFormat::F32};
  d.backend->set_devices({mic}, "Headless Microphone");
  // In place before the settings are loaded, so a key lookup through the default store from here
  // on finds none.
  config::set_default_store(std::make_unique<MemoryStore>());
  config::Settings settings = config::Settings::load(d.data_dir);
  // With the system microphone the fake backend is not connected to the audio thread, so "audio"
  // ops have no effect on what is recorded.
  audio::AudioThread audio = d.opt.system_microphone ? lib::start_audio_thread(settings.input_device)
                                                     : audio::spawn_audio_thread(settings.input_device, d.backend);
  // The direct sender stays with the driver for forward. AppState gets the relay's sender instead,
  // which sends the application's audio commands through run_relay.
  d.audio_thread_tx = std::move(audio.tx);
  auto [relay_tx, relay_rx] = tindrelow::channel<audio::Cmd>();
  d.relay = std::thread([&d, rx = std::move(relay_rx)]() mutable { d.run_relay(std::move(rx)); });
  d.st = std::make_shared<lib::AppState>(std::move(relay_tx), d.data_dir, std::move(audio.level), std::move(settings));
  d.app->manage(d.st);
  d.register_hotkeys();
  // The stream is open once the audio thread has served a first command.
  d.sync_audio();
  // With the virtual clock, deliver_until supplies the audio, and the system microphone supplies
  // its own. Only the fake microphone in real time needs a thread to feed it.
  if (!d.vclock && !d.opt.system_microphone) d.feeder = std::thread([&d] { d.feed_real_time(); });
}

Driver::~Driver() {
  Impl& d = *impl_;
  // The loops end at their next tick once recording is off; let that tick come.
  d.st->recording.store(false);
  // At most 50 rounds: 25 s of virtual time in steps of 500 ms, or 5 s of real time in steps of
  // 100 ms.
  for (int i = 0; i < 50 && (d.vclock ? d.vclock->threads() : d.rclock->threads()) > 0; ++i) {
    if (d.vclock) {
      (void)d.vclock->advance_to(d.vclock->now() + 500ms, [&](lib::TimePoint t) { d.deliver_until(t); }, 2s);
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  if (d.vclock) {
    (void)d.vclock->wait_no_threads(10s);
  } else {
    // Up to 30 s more, in steps of 50 ms, for threads still finishing a decode or a paste.
    for (int i = 0; i < 600 && d.rclock->threads() > 0; ++i) std::this_thread::sleep_for(50ms);
  }
  // The feeder uses the backend and the queue, so it has to end before they are destroyed.
  d.feeding.store(false);
  if (d.feeder.joinable()) d.feeder.join();
  // Hands over commands still held while audio_thread_tx exists to take them.
  d.stall_audio(false);
  // The last sender of the relay goes with the state; then the relay ends, and with its sender
  // the audio thread.
  d.app.reset();
  d.st.reset();
  if (d.relay.joinable()) d.relay.join();
  d.audio_thread_tx.reset();
  d.main.reset();
  tindrelow::set_log_sink({});
  if (d.own_dir) {
    std::error_code ec;
    std::filesystem::remove_all(d.data_dir, ec);
  }
}

bool Driver::handle(std::string_view line) {
  auto in = tindrelow::parse_strict(line);
  if (!in || !in->is_object()) {
    impl_->error("not a JSON object: " + std::string(line));
    return true;
  }
  // A field of the wrong type, such as a number for "text", throws and ends here as an error line.
  // What the op had done before that stays done.
  try {
    return impl_->handle(*in);
  } catch (const std::exception& e) {
    impl_->error(e.what());
    return true;
  }
}

// This reference and the one below point into the Impl and end with the Driver.
lib::App& Driver::app() { return *impl_->app; }
const std::filesystem::path& Driver::data_dir() const { return impl_->data_dir; }

}  // namespace headless
