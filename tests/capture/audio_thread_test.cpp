// Command sequences through the real audio thread on the fake backend; each reply, each
// diagnostic line and each stream the thread built is checked exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "audio/fake_backend.hpp"
#include "audio/wav.hpp"
#include "capture/rig.hpp"
#include "capture/run.hpp"
#include "common/log.hpp"
#include "support/temp_dir.hpp"

namespace {

using audio::DeviceList;
using audio::FakeDevice;
using audio::SampleFormat;
using audio::StreamConfig;
using capture_test::render;
using capture_test::Rig;

// Stereo 48 kHz float is the default because most scenarios do not depend on the format. A row
// that needs another rate, channel count or sample type passes its own, and that shows up in the
// "48000x2" or "44100x1" part of the rendered capture.
FakeDevice mic(std::string name, StreamConfig config = {2, 48000, SampleFormat::F32}) {
  FakeDevice d;
  d.name = std::move(name);
  d.config = config;
  return d;
}
// Works on a copy, so a device can be altered inside a table row. The change is a plain function
// pointer, so only lambdas without captures fit.
FakeDevice with(FakeDevice d, void (*change)(FakeDevice&)) {
  change(d);
  return d;
}

// Turns a list into a successful enumeration. DeviceList can hold an error as well, which the rows
// for a failing host put in directly with tindrelow::err.
audio::DeviceList devs(std::vector<FakeDevice> list) { return list; }

// The op is a verb and its arguments for run_step; want is compared with the whole text run_step
// returns, so an empty want means a step that succeeds or has nothing to report.
struct Step {
  std::string op;
  std::string want;
};

// One row of the table: what the backend offers, the commands to run against it, and what must
// have been logged and built by the end.
struct Scenario {
  const char* name;
  // One entry for each enumeration in turn, the last one serving those that follow. Opening a
  // configured device enumerates twice, once to see whether it is listed and once to fetch it, so
  // {USB}, {} is a device that vanishes between the two.
  std::vector<DeviceList> devices;
  std::optional<std::string> default_device;
  // The device name the thread is started with; nullopt goes straight to the default device.
  std::optional<std::string> configured;
  std::vector<Step> steps;
  std::vector<std::string> logs;
  // Device names in the order their streams were built. A stream that was built but failed to play
  // counts too, while a device whose build failed does not.
  std::vector<std::string> built;
};

// Reads the rest of the step as samples and stops at the end of the text. Words are converted one
// by one because stream extraction into a float does not accept "nan" or "inf", which the silence
// scenario pushes.
template <class T>
std::vector<T> numbers(std::istringstream& in) {
  std::vector<T> out;
  std::string word;
  while (in >> word) {
    if constexpr (std::is_same_v<T, float>) {
      out.push_back(std::stof(word));  // also "nan", "inf", "-inf"
    } else {
      // stoi reads a full int and the cast narrows it, so a step has to keep its values within T,
      // -32768 to 32767 for int16_t.
      out.push_back(static_cast<T>(std::stoi(word)));
    }
  }
  return out;
}

// Carries out one step and puts its outcome into text, so that replies, push results, levels and
// stream counts can all be checked by one string comparison. Commands go through the rig to the
// audio thread; push, error, live and list talk to the backend directly.
std::string run_step(Rig& rig, audio::FakeBackend& backend, const std::string& op) {
  std::istringstream in(op);
  std::string verb;
  in >> verb;
  if (verb == "start") return rig.start();
  // An empty optional means the thread gave no answer, which is kept apart from an answer that is
  // an error: render turns that into an "err: ..." text.
  if (verb == "stop" || verb == "cut") {
    auto r = verb == "stop" ? rig.stop() : rig.cut();
    return r ? render(*r) : "no reply";
  }
  // Gives only the length of the 16 kHz conversion, enough to show that a capture claiming 0 Hz
  // converts to no samples.
  if (verb == "stop-pcm") {
    auto r = rig.stop();
    if (!r || !r->ok()) return "no capture";
    return "pcm " + std::to_string(audio::to_whisper_pcm(r->value()).size());
  }
  if (verb == "stop-abandoned") {
    // The receiver is moved into an inner block so that it is destroyed before Stop is sent; a
    // structured binding would otherwise live until the end of this branch. The thread then
    // replies into a channel nobody reads and must carry on, which the steps after it check.
    auto [tx, rx] = tindrelow::channel<tindrelow::Result<audio::Capture>>();
    { auto gone = std::move(rx); }
    rig.send(audio::Stop{std::move(tx)});
    return "";
  }
  // "none" is a real reply, given when nothing is being recorded or no samples have come yet; "no
  // reply" means the thread did not answer.
  if (verb == "snap") {
    auto r = rig.snapshot_reply();
    return r ? render(*r) : "no reply";
  }
  if (verb == "dev") {
    std::string name;
    // Takes the rest of the line, so a device name may contain spaces. A bare "dev" leaves the
    // name empty, which becomes nullopt and returns to the default device.
    std::getline(in >> std::ws, name);
    rig.set_device(name.empty() ? std::nullopt : std::optional<std::string>(name));
    return "";
  }
  // "dropped" means the backend had no stream to take the block. The two verbs differ in sample
  // type, which has to suit the device: the I16 headset is fed with pushi.
  if (verb == "push") return backend.push(numbers<float>(in)) ? "pushed" : "dropped";
  if (verb == "pushi") return backend.push(numbers<int16_t>(in)) ? "pushed" : "dropped";
  if (verb == "error") {
    std::string text;
    std::getline(in >> std::ws, text);
    backend.report_error(text);
    // Waits for the audio thread to get past the error, since a following "live" or "push" asks
    // the backend directly and would otherwise race with the reopening.
    rig.sync();
    return "";
  }
  if (verb == "level") {
    char buf[32];
    // Six significant digits hide float noise. The level is the root mean square of the block: for
    // 0.1 and 0.2 it is sqrt((0.01 + 0.04) / 2) = 0.158114.
    std::snprintf(buf, sizeof buf, "%.6g", static_cast<double>(rig.level()));
    return buf;
  }
  if (verb == "live") return std::to_string(backend.live_streams());
  // Names are joined with commas; both an empty list and a failed enumeration come out as an empty
  // string.
  if (verb == "list") {
    std::string out;
    for (const auto& n : audio::list_input_devices(backend)) out += (out.empty() ? "" : ",") + n;
    return out;
  }
  // A mistyped verb gives a text that no row expects, so the step fails instead of passing
  // unnoticed.
  return "unknown step " + op;
}

// The reply to Stop when the microphone is open but no samples were kept, whether because none
// arrived or because no recording had been started.
const char* kBusy = "err: no audio captured (mic busy or muted?)";
// Both Start and Stop give this reply when the open failed; each carries the reason of the failed
// open behind the common prefix.
const char* kNoDefault = "err: no microphone could be opened: no default input device";

// Each row runs on a backend and an audio thread of its own, so rows can be added or reordered
// freely.
TEST(AudioThread, CommandSequences) {
  // The commonest setup. A row lists its name, the enumerations, the default device, the
  // configured device, the steps, the log lines and the streams built, in that order.
  const std::vector<FakeDevice> one_mic = {mic("Mic")};
  // The log column also shows how often an open was tried. With no device at all the failure is
  // logged twice, once at start-up and once when Start tries again; Stop only repeats the reason.
  // The wording tells the path taken: "no default input device" comes from the default path, "no
  // input device" from a configured device that was listed, then gone, with no default to fall
  // back on. A failing second enumeration does not fall back: its own error is reported even where
  // a default exists.
  const Scenario scenarios[] = {
      {"stop without start", {devs(one_mic)}, "Mic", std::nullopt, {{"stop", kBusy}, {"cut", "err: not recording"}}, {}, {"Mic"}},
      {"start twice empties the buffer",
       {devs(one_mic)},
       "Mic",
       std::nullopt,
       {{"start", ""},
        {"push 0.1 0.2", "pushed"},
        {"start", ""},
        {"push 0.3 0.4", "pushed"},
        {"stop", "48000x2: 0.30000001 0.40000001"},
        {"stop", kBusy}},
       {},
       {"Mic"}},
      {"cut in the middle",
       {devs(one_mic)},
       "Mic",
       std::nullopt,
       {{"start", ""},
        {"push 1 2", "pushed"},
        {"cut", "48000x2: 1 2"},
        {"cut", "err: no audio captured"},
        {"push 3 4", "pushed"},
        {"push 5 6", "pushed"},
        {"stop", "48000x2: 3 4 5 6"},
        {"cut", "err: not recording"}},
       {},
       {"Mic"}},
      {"snapshots",
       {devs(one_mic)},
       "Mic",
       std::nullopt,
       {{"snap", "none"},
        {"start", ""},
        {"snap", "none"},
        {"push 0.5 0.25", "pushed"},
        {"snap", "48000x2: 0.5 0.25"},
        {"push 1 1", "pushed"},
        {"snap", "48000x2: 0.5 0.25 1 1"},
        {"stop", "48000x2: 0.5 0.25 1 1"},
        {"snap", "none"}},
       {},
       {"Mic"}},
      {"samples before Start are not kept",
       {devs(one_mic)},
       "Mic",
       std::nullopt,
       {{"push 0.7 0.7", "pushed"}, {"level", "0.7"}, {"start", ""}, {"stop", kBusy}, {"level", "0"}},
       {},
       {"Mic"}},
      {"set device while recording",
       {devs({mic("Mic"), mic("Headset", {1, 16000, SampleFormat::I16})})},
       "Mic",
       std::nullopt,
       {{"start", ""},
        {"push 0.1 0.2", "pushed"},
        {"level", "0.158114"},
        {"dev Headset", ""},
        {"level", "0"},
        {"stop", kBusy},
        {"push 0.1", "dropped"},
        {"start", ""},
        {"pushi 32767 -32768 16384", "pushed"},
        {"stop", "16000x1: 1 -1.0000305 0.50001526"},
        {"dev", ""},
        {"start", ""},
        {"push 0.5 0.5", "pushed"},
        {"snap", "48000x2: 0.5 0.5"}},
       {},
       {"Mic", "Headset", "Mic"}},
      {"non-finite samples become silence",
       {devs(one_mic)},
       "Mic",
       std::nullopt,
       {{"start", ""}, {"push nan inf 0.5 -inf", "pushed"}, {"level", "0.25"}, {"stop", "48000x2: 0 0 0.5 0"}},
       {},
       {"Mic"}},
      {"a reply nobody waits for is dropped",
       {devs(one_mic)},
       "Mic",
       std::nullopt,
       {{"start", ""}, {"push 1 1", "pushed"}, {"stop-abandoned", ""}, {"start", ""}, {"push 2 2", "pushed"},
        {"stop", "48000x2: 2 2"}},
       {},
       {"Mic"}},
      {"a stream error opens the device again and the recording goes on",
       {devs(one_mic)},
       "Mic",
       std::nullopt,
       {{"start", ""}, {"push 0.5 0.5", "pushed"}, {"error device unplugged", ""}, {"live", "1"}, {"push 1 1", "pushed"},
        {"stop", "48000x2: 0.5 0.5 1 1"}},
       {"[tindrelow] stream error: device unplugged", "[tindrelow] reopening the microphone after a stream error"},
       {"Mic", "Mic"}},
      {"after a stream error a chosen device that is gone gives way to the default",
       {std::vector<FakeDevice>{mic("Mic"), mic("USB", {1, 44100, SampleFormat::F32})},
        std::vector<FakeDevice>{mic("Mic"), mic("USB", {1, 44100, SampleFormat::F32})}, std::vector<FakeDevice>{mic("Mic")}},
       "Mic",
       "USB",
       // samples at 44.1 kHz mono cannot go on at 48 kHz stereo: the recording starts afresh
       {{"start", ""}, {"push 0.5", "pushed"}, {"error USB unplugged", ""}, {"push 0.25 0.25", "pushed"},
        {"stop", "48000x2: 0.25 0.25"}},
       {"[tindrelow] stream error: USB unplugged", "[tindrelow] reopening the microphone after a stream error"},
       {"USB", "Mic"}},
      {"a stream error with nothing left to open, then the microphone is back by the next recording",
       {std::vector<FakeDevice>{mic("USB")}, std::vector<FakeDevice>{mic("USB")}, std::vector<FakeDevice>{},
        std::vector<FakeDevice>{mic("USB")}},
       std::nullopt,
       "USB",
       {{"start", ""}, {"push 1 1", "pushed"}, {"error server gone", ""}, {"live", "0"},
        {"stop", "48000x2: 1 1"},
        {"start", ""}, {"push 0.5 0.5", "pushed"}, {"stop", "48000x2: 0.5 0.5"}},
       {"[tindrelow] stream error: server gone", "[tindrelow] reopening the microphone after a stream error",
        "[tindrelow] mic open failed: no default input device"},
       {"USB", "USB"}},
      {"a device that claims 0 Hz converts to nothing",
       {devs({mic("Mic", {1, 0, SampleFormat::F32})})},
       "Mic",
       std::nullopt,
       {{"start", ""}, {"push 0.5 0.5", "pushed"}, {"stop-pcm", "pcm 0"}},
       {},
       {"Mic"}},
      // device choice
      {"the configured device is chosen over the default",
       {devs({mic("Mic"), mic("USB", {1, 44100, SampleFormat::F32})})},
       "Mic",
       "USB",
       {{"start", ""}, {"push 0.5", "pushed"}, {"stop", "44100x1: 0.5"}},
       {},
       {"USB"}},
      {"a saved device no longer listed opens the default",
       {devs(one_mic)},
       "Mic",
       "USB Mic",
       {{"start", ""}, {"push 1 1", "pushed"}, {"stop", "48000x2: 1 1"}},
       {},
       {"Mic"}},
      {"a listed device gone before the second enumeration opens the default",
       {std::vector<FakeDevice>{mic("Mic"), mic("USB")}, std::vector<FakeDevice>{mic("Mic")}},
       "Mic",
       "USB",
       {},
       {},
       {"Mic"}},
      {"unreadable and output-only devices are passed over",
       {devs({with(mic(""), [](FakeDevice& d) { d.name.reset(); }), with(mic("Speakers"), [](FakeDevice& d) { d.input = false; }),
         mic("Mic")})},
       "Mic",
       "Speakers",
       {{"list", "Mic"}},
       {},
       {"Mic"}},
      // open failures
      {"no device at all",
       {std::vector<FakeDevice>{}},
       std::nullopt,
       std::nullopt,
       {{"push 0.1", "dropped"}, {"start", kNoDefault}, {"snap", "none"}, {"stop", kNoDefault}, {"list", ""}},
       {"[tindrelow] mic open failed: no default input device", "[tindrelow] mic open failed: no default input device"},
       {}},
      {"no microphone at start-up, one by the first recording",
       {std::vector<FakeDevice>{}, std::vector<FakeDevice>{mic("USB", {1, 44100, SampleFormat::F32})}},
       std::nullopt,
       "USB",
       {{"start", ""}, {"push 0.5", "pushed"}, {"stop", "44100x1: 0.5"}},
       {"[tindrelow] mic open failed: no default input device"},
       {"USB"}},
      {"a listed device gone before the second enumeration, no default",
       {std::vector<FakeDevice>{mic("USB")}, std::vector<FakeDevice>{}},
       std::nullopt,
       "USB",
       {},
       {"[tindrelow] mic open failed: no input device"},
       {}},
      {"the second enumeration fails",
       {std::vector<FakeDevice>{mic("USB")}, tindrelow::err("host went away")},
       "USB",
       "USB",
       {},
       {"[tindrelow] mic open failed: host went away"},
       {}},
      {"enumeration fails without a configured device",
       {tindrelow::err("host went away")},
       std::nullopt,
       std::nullopt,
       {{"list", ""}},
       {"[tindrelow] mic open failed: no default input device"},
       {}},
      {"the default configuration cannot be read",
       {devs({with(mic("Mic"), [](FakeDevice& d) { d.config = tindrelow::err("device busy"); })})},
       "Mic",
       std::nullopt,
       {{"start", "err: no microphone could be opened: default_input_config: device busy"},
        {"stop", "err: no microphone could be opened: default_input_config: device busy"}},
       {"[tindrelow] mic open failed: default_input_config: device busy",
        "[tindrelow] mic open failed: default_input_config: device busy"},
       {}},
      {"24-bit samples are not supported",
       {devs({mic("Mic", {2, 44100, SampleFormat::I24})})},
       "Mic",
       std::nullopt,
       {},
       {"[tindrelow] mic open failed: unsupported sample format: i24"},
       {}},
      {"64-bit float samples are not supported",
       {devs({mic("Mic", {1, 44100, SampleFormat::F64})})},
       "Mic",
       std::nullopt,
       {},
       {"[tindrelow] mic open failed: unsupported sample format: f64"},
       {}},
      {"the stream cannot be built",
       {devs({with(mic("Mic"), [](FakeDevice& d) { d.build_error = "Invalid number of channels"; })})},
       "Mic",
       std::nullopt,
       {{"live", "0"}},
       {"[tindrelow] mic open failed: Invalid number of channels"},
       {}},
      {"a stream that does not start is kept",
       {devs({with(mic("Mic"), [](FakeDevice& d) { d.play_error = "Device unavailable"; })})},
       "Mic",
       std::nullopt,
       {{"live", "1"}, {"start", "err: no microphone could be opened: Device unavailable"}, {"live", "1"},
        {"push 1", "dropped"}, {"stop", "err: no microphone could be opened: Device unavailable"}},
       {"[tindrelow] mic play failed: Device unavailable", "[tindrelow] mic play failed: Device unavailable"},
       {"Mic", "Mic"}},
      {"SetDevice recovers from a failed open",
       {devs({mic("USB", {1, 44100, SampleFormat::F32})})},
       std::nullopt,
       std::nullopt,
       {{"dev USB", ""}, {"start", ""}, {"push 0.5", "pushed"}, {"stop", "44100x1: 0.5"}},
       {"[tindrelow] mic open failed: no default input device"},
       {"USB"}},
  };

  for (const auto& sc : scenarios) {
    // Adds the row's name to each failure below, as all rows share the same lines.
    SCOPED_TRACE(sc.name);
    std::vector<std::string> logs;
    std::mutex logs_mu;
    // Set before the rig exists, because the thread already logs a failed open at start-up. The
    // lock is needed since lines arrive from the audio thread.
    tindrelow::set_log_sink([&](std::string_view line) {
      std::lock_guard lock(logs_mu);
      logs.emplace_back(line);
    });
    auto backend = std::make_shared<audio::FakeBackend>();
    // The devices have to be scripted before the rig starts, as its first open uses up the first
    // entries.
    backend->script_devices(sc.devices, sc.default_device);
    {
      Rig rig(backend, sc.configured);
      // Lets the start-up open finish. Rows that begin with "push" or "live" ask the backend
      // directly and need the stream to be there, and rows without steps still expect its logs and
      // streams.
      rig.sync();
      for (const auto& step : sc.steps) {
        EXPECT_EQ(run_step(rig, *backend, step.op), step.want) << "step: " << step.op;
      }
      // Closes the command channel before the checks below, which count streams and read the logs.
      rig.close();
    }
    EXPECT_EQ(backend->live_streams(), 0u) << "the thread closes its stream when the channel closes";
    EXPECT_EQ(backend->built(), sc.built);
    // The sink refers to logs and logs_mu, which end with this turn of the loop, so it is taken
    // out first. The checks before it are EXPECT rather than ASSERT for the same reason: returning
    // early would leave the sink pointing at locals that are gone.
    tindrelow::set_log_sink({});
    EXPECT_EQ(logs, sc.logs);
  }
}

// Uses spawn_audio_thread itself, without the rig, and so has to do its own waiting.
TEST(AudioThread, SpawnedThreadServesCommandsAndEndsWithItsChannel) {
  auto backend = std::make_shared<audio::FakeBackend>();
  backend->set_devices({mic("Mic", {1, 16000, SampleFormat::I16})}, "Mic");
  auto thread = audio::spawn_audio_thread(std::nullopt, backend);
  // commands sent before the stream is open wait for it
  thread.tx.send(audio::Start{});
  // The snapshot serves as a barrier. Commands are handled in order, so its reply means that the
  // stream is open and Start was handled, and the push below finds a stream. Its content does not
  // matter.
  auto [snap_tx, snap_rx] = tindrelow::channel<std::optional<audio::Capture>>();
  thread.tx.send(audio::Snapshot{snap_tx});
  ASSERT_TRUE(snap_rx.recv_timeout(std::chrono::seconds(10)).has_value());
  // Samples are divided by 32767, so -32768 becomes -1.0000305, slightly beyond -1, and 32767
  // becomes exactly 1.
  const int16_t block[] = {-32768, 0, 32767};
  ASSERT_TRUE(backend->push(block));
  // The mean square is (1.000061 + 0 + 1) / 3, giving a level of about 0.81651. It is read without
  // waiting, so the level has to be up to date when push returns.
  EXPECT_NEAR(thread.level->load(), std::sqrt((2.0f + 2 * 3.05e-5f) / 3.0f), 1e-5);
  auto [tx, rx] = tindrelow::channel<tindrelow::Result<audio::Capture>>();
  thread.tx.send(audio::Stop{tx});
  auto got = rx.recv_timeout(std::chrono::seconds(10));
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(render(**got), "16000x1: -1.0000305 0 1");
  // Stop puts the level back to zero before it replies, so a meter does not stay at the last
  // block.
  EXPECT_EQ(thread.level->load(), 0.0f);
  // Dropping the sender closes the channel, which ends the thread. Nothing here joins it, so the
  // loop below polls for the stream to go, for up to 500 times 10 ms, or 5 seconds.
  thread.tx.reset();
  for (int i = 0; i < 500 && backend->live_streams() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(backend->live_streams(), 0u);
}

// Drives the buffer directly, without a thread, so that block sizes can be set against the chunk
// size.
TEST(CaptureBuffer, LongRecordingsSpanManyChunks) {
  // Blocks of odd sizes across chunk boundaries, snapshots in between, a cut on a boundary. What
  // is handed out shares the buffer's chunks; its 16 kHz form is the whole conversion of it.
  audio::CaptureBuffer buf;
  buf.start();
  std::vector<float> all;
  float next = 0;
  // Appends n samples of a rising ramp and keeps the same samples in `all` as the reference. Each
  // value differs from the others, so a lost, repeated or swapped sample shows up; dividing by a
  // power of two keeps them exact.
  auto push = [&](size_t n) {
    std::vector<float> block(n);
    for (auto& v : block) v = next++ / 65536.0f;
    buf.append(std::span<const float>(block));
    all.insert(all.end(), block.begin(), block.end());
  };
  // Checks the samples converted as the audio came against one conversion of the whole capture.
  // Sizes are compared first, so memcmp does not read past the shorter one; bytes are compared
  // because the two must be identical, not merely close.
  auto converted_whole = [](const audio::Capture& c) {
    EXPECT_TRUE(c.pcm.has_value());
    if (!c.pcm) return false;
    const auto whole = audio::to_whisper_pcm(c);
    return c.pcm->size == whole.size() &&
           std::memcmp(c.pcm->span().data(), whole.data(), whole.size() * sizeof(float)) == 0;
  };
  const size_t k = audio::CaptureBuffer::kChunkSamples;
  push(k - 1);
  push(1);  // exactly one full chunk
  // Taken exactly at a chunk's end and kept while more is appended, to show that sharing chunks
  // does not let later samples into an earlier capture.
  const audio::Capture early = buf.snapshot(48000, 2);
  EXPECT_EQ(early.samples, all);
  // Starts on a chunk boundary, fills three chunks and leaves 17 samples in the next, for 4k + 17
  // in all.
  push(3 * k + 17);  // one block over several chunks
  const audio::Capture later = buf.snapshot(48000, 2);
  EXPECT_EQ(later.samples, all);
  EXPECT_EQ(early.samples.size(), k) << "an earlier snapshot keeps its own length";
  // Nothing was pushed since the last snapshot, so the cut must hand out the same samples.
  auto first = buf.cut(48000, 2);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->samples, all);
  EXPECT_TRUE(converted_whole(*first));
  // Both are dereferenced below, so a missing conversion has to end the test here.
  ASSERT_TRUE(later.pcm && first->pcm);
  // Compares identity, not content: a snapshot and the cut after it refer to the same converted
  // stretch instead of each holding a copy.
  EXPECT_EQ(later.pcm->stretch, first->pcm->stretch);
  EXPECT_EQ(0, std::memcmp(later.pcm->span().data(), first->pcm->span().data(), later.pcm->size * sizeof(float)))
      << "a snapshot's 16 kHz samples are the start of the stretch's";
  // The reference starts afresh with the cut, but the ramp runs on, so samples left over from
  // before the cut would not match.
  all.clear();
  push(5);
  push(2 * k);
  const audio::Capture last = buf.stop(48000, 2);
  EXPECT_EQ(last.samples, all);
  EXPECT_TRUE(converted_whole(last));
  ASSERT_TRUE(last.pcm.has_value());
  EXPECT_NE(last.pcm->stretch, first->pcm->stretch) << "a cut begins a new stretch";
  // After stop the buffer is no longer recording: a snapshot is empty and a cut gives nullopt,
  // which differs from a cut during a recording that has no samples yet.
  EXPECT_TRUE(buf.snapshot(48000, 2).samples.empty());
  EXPECT_FALSE(buf.cut(48000, 2).has_value());
}

// Real speech played through the audio thread in the blocks a device delivers, with the partial
// loop's snapshots in between and a cut half-way: every reply's 16 kHz samples, converted a piece
// at a time as the audio came, are bit for bit those of one conversion of that reply's samples.
TEST(AudioThread, SixteenKilohertzFormAsItArrivesIsTheWholeConversion) {
  testing_support::TempDir dir;
  for (const auto& f : kMicFormats) {
    SCOPED_TRACE(f.name);
    auto wav = audio::read_wav(spoken_wav(dir.path().string(), "mic", f.sox_out, f.effects));
    ASSERT_TRUE(wav.ok()) << wav.error();
    const std::vector<float> raw = wav->samples.to_vector();
    auto backend = std::make_shared<audio::FakeBackend>();
    // The fake microphone takes its rate and channel count from the same format entry as the
    // spoken file, so the file's interleaved samples can be pushed unchanged.
    backend->set_devices({mic("Mic", {f.channels, f.rate, SampleFormat::F32})}, "Mic");
    Rig rig(backend, std::nullopt);
    rig.start();
    // A capture without its 16 kHz form counts as a mismatch, so each check below also demands
    // that the conversion is there.
    auto same_as_whole = [](const audio::Capture& c) {
      if (!c.pcm) return false;
      const auto whole = audio::to_whisper_pcm(c);
      return c.pcm->size == whole.size() &&
             std::memcmp(c.pcm->span().data(), whole.data(), whole.size() * sizeof(float)) == 0;
    };
    // 10 ms blocks, and now and then one of an odd length that splits a frame.
    const size_t block = f.rate / 100 * f.channels;
    // `at` counts samples, not frames; with two channels an odd value lies in the middle of a
    // frame.
    size_t at = 0, blocks = 0, snapshots = 0;
    bool was_cut = false;
    while (at < raw.size()) {
      // Blocks 3, 10, 17 and so on carry one extra sample. At 44.1 kHz stereo that is 883 instead
      // of 882, so the next block begins with the right channel and the converter has to carry
      // half a frame over. The minimum keeps the last block within the recording.
      const size_t n = std::min(raw.size() - at, blocks % 7 == 3 ? block + 1 : block);
      ASSERT_TRUE(backend->push(std::span<const float>(raw).subspan(at, n)));
      at += n;
      // Every 45 blocks is about every 450 ms of audio.
      if (++blocks % 45 == 0) {
        auto snap = rig.snapshot();
        ASSERT_TRUE(snap.has_value());
        EXPECT_TRUE(same_as_whole(*snap)) << "snapshot at " << at;
        ++snapshots;
      }
      // Happens once, at the first block that ends past the middle. Later snapshots and the stop
      // then cover only what came after it, so the conversion is also checked from a fresh start
      // in the middle of speech.
      if (!was_cut && at > raw.size() / 2) {
        auto cut = rig.cut();
        ASSERT_TRUE(cut && cut->ok());
        EXPECT_TRUE(same_as_whole(cut->value())) << "cut";
        was_cut = true;
      }
    }
    auto stop = rig.stop();
    ASSERT_TRUE(stop && stop->ok());
    EXPECT_TRUE(same_as_whole(stop->value())) << "stop";
    // Guards against a recording too short to test anything: three snapshots need at least 135
    // blocks, about 1.35 seconds.
    EXPECT_GE(snapshots, 3u);
  }
}

}  // namespace
