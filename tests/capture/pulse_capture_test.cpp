// The sound-server backend on a real PulseAudio daemon of the test's own: the microphones it
// lists as they come and go, the stream it records with, and a take fed from a WAV file through a
// pipe source, which must hold the clip from its first word to its last.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.hpp"
#include "audio/wav.hpp"
#include "capture/correlation.hpp"
#include "capture/rig.hpp"
#include "capture/run.hpp"
#include "support/sound_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using capture_test::best_correlation;
using testing_support::SoundServer;
using testing_support::TempDir;

// One daemon for the whole suite: the backend connects once per process, the way the program does.
class PulseCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A microphone whose source was unloaded ends on the broken pipe instead of ending the tests.
    std::signal(SIGPIPE, SIG_IGN);
    for (const char* tool : {"pulseaudio", "pactl", "sox", "espeak-ng"}) {
      if (!have(tool)) {
        missing_ = std::string(tool) + " is not installed (scripts/deps.sh installs it)";
        return;
      }
    }
    dir_ = new TempDir;
    server_ = new SoundServer(dir_->path());
    if (!server_->ready()) {
      missing_ = "PulseAudio did not start:\n" + server_->log();
      return;
    }
    ::setenv("PULSE_SERVER", server_->address().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void SetUp() override {
    if (!missing_.empty()) GTEST_SKIP() << missing_;
  }

  static std::string pactl(const std::string& args) {
    int status = 0;
    return run_capture("timeout 10 pactl --server=" + server_->address() + " " + args + " 2>&1", &status);
  }
  // A microphone of the server's own: a source fed through the named pipe `dir/<name>`, 16 kHz
  // mono, shown as `description`. Returns the module's number.
  static std::string load_microphone(const std::string& name, const std::string& description) {
    std::string out = pactl("load-module module-pipe-source source_name=" + name + " file='" +
                            (dir_->path() / name).string() +
                            "' format=s16le rate=16000 channels=1 \"source_properties='device.description=\\\"" +
                            description + "\\\"'\"");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  static std::string load_output(const std::string& name, const std::string& description) {
    std::string out = pactl("load-module module-null-sink sink_name=" + name +
                            " \"sink_properties='device.description=\\\"" + description + "\\\"'\"");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // A spoken sentence as 16 kHz mono 16-bit WAV, cut to where the voice is so that its first and
  // last samples are speech; `ref` gets its samples.
  static std::filesystem::path make_clip(std::vector<float>& ref) {
    const auto said = dir_->path() / "said.wav", clip = dir_->path() / "clip.wav";
    run_or_fail("espeak-ng -w '" + said.string() + "' 'Seven bright lanterns float over the harbour tonight.'");
    run_or_fail("sox '" + said.string() + "' -r 16000 -c 1 -b 16 '" + clip.string() +
                "' silence 1 0.01 0.5% reverse silence 1 0.01 0.5% reverse");
    auto fed = audio::read_wav(clip);
    if (!fed.ok()) ADD_FAILURE() << fed.error();
    ref = fed.ok() ? audio::to_whisper_pcm(*fed) : std::vector<float>{};
    return clip;
  }

  // The take holds the clip whole, first and last word included, and no more than the time from
  // Start to Stop (`held`) and `slack` frames can account for: nothing from before Start, which
  // the idle stream held in a large piece when the take began.
  static void expect_whole(const audio::Capture& take, const std::vector<float>& ref, std::chrono::steady_clock::duration held,
                           size_t slack) {
    EXPECT_EQ(take.rate, 16000u);
    EXPECT_EQ(take.channels, 1);
    const std::vector<float> rec = audio::to_whisper_pcm(take);
    size_t lag = 0;
    const double r = best_correlation(ref, rec, &lag);
    const double took = std::chrono::duration<double>(held).count();
    std::printf("take of %.3f s (%.3f s from Start to Stop) holds the %.3f s clip at %.1f ms, correlation %.6f\n",
                static_cast<double>(rec.size()) / 16000.0, took, static_cast<double>(ref.size()) / 16000.0,
                static_cast<double>(lag) / 16.0, r);
    EXPECT_GT(r, 0.999) << "the whole clip is in the take";
    EXPECT_LE(rec.size(), static_cast<size_t>(took * 16000) + slack) << "frames from before Start are not in the take";
  }

  static inline TempDir* dir_ = nullptr;
  static inline SoundServer* server_ = nullptr;
  static inline std::string missing_;
};

std::shared_ptr<audio::Backend> pulse() {
  auto b = audio::pulse_backend();
  if (!b.ok()) ADD_FAILURE() << "no sound server backend: " << b.error();
  return b.ok() ? *b : nullptr;
}

// The list names the server's microphones by their descriptions, never the monitors of its
// outputs, and follows devices loaded and unloaded after start on the same connection.
TEST_F(PulseCapture, ListsTheMicrophonesByDescriptionAsTheyComeAndGo) {
  auto backend = pulse();
  ASSERT_TRUE(backend);
  auto listed = [&] { return audio::list_input_devices(*backend); };
  auto first = backend->devices();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_FALSE(first->empty()) << "the default sink's monitor is a source";
  const uint64_t connection = first->front().epoch;
  EXPECT_EQ(listed(), std::vector<std::string>{}) << "a monitor is not a microphone";

  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> expect;
  };
  std::string headset, builtin, speakers;
  const Step steps[] = {
      {"a headset plugged in", [&] { headset = load_microphone("headset", "Headset Microphone"); }, {"Headset Microphone"}},
      {"an output with its monitor", [&] { speakers = load_output("speakers", "Speakers"); }, {"Headset Microphone"}},
      {"the built-in microphone",
       [&] { builtin = load_microphone("builtin", "Built-in Microphone"); },
       {"Headset Microphone", "Built-in Microphone"}},
      {"the headset unplugged", [&] { pactl("unload-module " + headset); }, {"Built-in Microphone"}},
      {"the output gone", [&] { pactl("unload-module " + speakers); }, {"Built-in Microphone"}},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_TRUE(eventually([&] { return listed() == step.expect; }))
        << step.what << ": " << ::testing::PrintToString(listed()) << "\n" << pactl("list short sources");
  }
  auto last = backend->devices();
  ASSERT_TRUE(last.ok()) << last.error();
  EXPECT_EQ(last->front().epoch, connection) << "the list was kept by notifications, not by connecting again";
  pactl("unload-module " + builtin);
}

// A microphone fed through a pipe source at the pace of real time: silence, then the clip when
// asked, then silence again, in 10 ms pieces, until it goes.
class PipeMicrophone {
 public:
  PipeMicrophone(const std::filesystem::path& fifo, std::vector<int16_t> clip) : clip_(std::move(clip)) {
    // Not blocking: a source that nothing records from may stop reading, and a microphone that
    // nobody listens to drops what it hears rather than waiting.
    fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ~PipeMicrophone() {
    done_.store(true);
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool opened() const { return fd_ >= 0; }
  void say() { saying_.store(true); }
  // Waits until the clip's last piece has been written.
  bool wait_said(std::chrono::seconds limit) {
    return eventually([&] { return said_.load(); }, limit);
  }

 private:
  static constexpr size_t kPiece = 160;  // 10 ms at 16 kHz
  void run() {
    const std::vector<int16_t> silence(kPiece, 0);
    size_t at = 0;
    auto next = std::chrono::steady_clock::now();
    while (!done_.load() && fd_ >= 0) {
      const int16_t* piece = silence.data();
      size_t n = kPiece;
      if (saying_.load() && at < clip_.size()) {
        piece = clip_.data() + at;
        n = std::min(kPiece, clip_.size() - at);
        at += n;
        if (at == clip_.size()) said_after_write_ = true;
      }
      if (::write(fd_, piece, n * sizeof(int16_t)) < 0 && errno != EAGAIN) break;
      if (said_after_write_) {
        said_after_write_ = false;
        said_.store(true);
      }
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  }
  std::vector<int16_t> clip_;
  int fd_ = -1;
  std::atomic<bool> done_{false}, saying_{false}, said_{false};
  bool said_after_write_ = false;
  std::thread thread_;
};

// A take on a microphone chosen by its name: the stream is the program's, on that source, and
// the take holds the clip whole although the idle stream hands its audio over in large pieces:
// the clip starts as the take starts, and the take stops as soon as its last word was captured.
TEST_F(PulseCapture, ATakeHoldsTheClipFromItsFirstWordToItsLast) {
  auto backend = pulse();
  ASSERT_TRUE(backend);
  const std::string module = load_microphone("desk", "Desk Microphone");
  ASSERT_TRUE(eventually([&] {
    auto names = audio::list_input_devices(*backend);
    return std::find(names.begin(), names.end(), "Desk Microphone") != names.end();
  }));
  std::vector<float> ref;
  make_clip(ref);
  ASSERT_GT(ref.size(), 8000u);
  std::vector<int16_t> pcm;
  for (float v : ref) pcm.push_back(static_cast<int16_t>(std::lround(std::clamp(v * 32768.0f, -32768.0f, 32767.0f))));

  std::optional<PipeMicrophone> mic(std::in_place, dir_->path() / "desk", pcm);
  ASSERT_TRUE(mic->opened());
  capture_test::Rig rig(backend, std::string("Desk Microphone"));
  rig.sync();
  const std::string outputs = pactl("list source-outputs");
  EXPECT_NE(outputs.find("application.name = \"tindrelow\""), std::string::npos) << outputs;
  const std::string short_outputs = pactl("list short source-outputs"), short_sources = pactl("list short sources");
  const auto desk_at = short_sources.find("\tdesk\t");
  ASSERT_NE(desk_at, std::string::npos) << short_sources;
  const auto line = short_sources.rfind('\n', desk_at) + 1;  // npos + 1 is 0: the first line
  const std::string desk_index = short_sources.substr(line, desk_at - line);
  EXPECT_NE(short_outputs.find("\t" + desk_index + "\t"), std::string::npos)
      << "the stream records from the chosen microphone\n" << short_outputs << short_sources;

  // Idle for a while, so that the server holds a large piece when the take starts.
  std::this_thread::sleep_for(1500ms);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(rig.start(), "");
  mic->say();
  ASSERT_TRUE(mic->wait_said(30s));
  auto recorded = rig.stop();
  const auto held = std::chrono::steady_clock::now() - t0;
  rig.close();
  mic.reset();
  pactl("unload-module " + module);

  ASSERT_TRUE(recorded.has_value());
  ASSERT_TRUE(recorded->ok()) << recorded->error();
  // The mic writes 10 ms pieces: one may come on either side of the clip.
  expect_whole(recorded->value(), ref, held, 320);
}

// When the server's default microphone changes (a headset plugged in, the user's choice in the
// sound settings), a stream on the system default follows it without being opened again, and
// the next take records the new default's voice; a microphone chosen by its name stays until it
// is unplugged, and is found again by its name when it comes back.
TEST_F(PulseCapture, TheSystemDefaultFollowsTheServersDefaultAndAChosenMicrophoneStays) {
  auto backend = pulse();
  ASSERT_TRUE(backend);
  std::string left = load_microphone("left", "Left Microphone");
  const std::string right = load_microphone("right", "Right Microphone");
  ASSERT_TRUE(eventually([&] { return audio::list_input_devices(*backend).size() == 2; }));
  // The number of a source by its name, and of the source the program's stream records from.
  auto index_of = [](const std::string& name) {
    const std::string sources = pactl("list short sources");
    const auto at = sources.find("\t" + name + "\t");
    if (at == std::string::npos) return std::string("?");
    const auto line = sources.rfind('\n', at) + 1;  // npos + 1 is 0: the first line
    return sources.substr(line, at - line);
  };
  auto recorded_from = [] {
    const std::string outputs = pactl("list short source-outputs");  // number, source, client, ...
    const auto tab = outputs.find('\t');
    return tab == std::string::npos ? std::string("none") : outputs.substr(tab + 1, outputs.find('\t', tab + 1) - tab - 1);
  };
  std::vector<float> ref;
  make_clip(ref);
  std::vector<int16_t> pcm;
  for (float v : ref) pcm.push_back(static_cast<int16_t>(std::lround(std::clamp(v * 32768.0f, -32768.0f, 32767.0f))));

  struct Case {
    const char* what;
    std::optional<std::string> device;
    const char* then;  // where the stream records once the default is the right microphone
  };
  const Case cases[] = {{"the system default", std::nullopt, "right"},
                        {"the left microphone chosen by name", std::string("Left Microphone"), "left"}};
  for (const auto& c : cases) {
    ASSERT_EQ(pactl("set-default-source left"), "");
    PipeMicrophone left_mic(dir_->path() / "left", {}), right_mic(dir_->path() / "right", pcm);
    ASSERT_TRUE(left_mic.opened() && right_mic.opened());
    capture_test::Rig rig(backend, c.device);
    rig.sync();
    EXPECT_TRUE(eventually([&] { return recorded_from() == index_of("left"); })) << c.what << ": " << recorded_from();
    ASSERT_EQ(pactl("set-default-source right"), "");
    EXPECT_TRUE(eventually([&] { return recorded_from() == index_of(c.then); }))
        << c.what << " records from " << recorded_from() << "\n" << pactl("list short sources");
    if (c.device) {
      // Unplugged, the chosen microphone's stream ends, and the audio thread records from the
      // default instead.
      pactl("unload-module " + left);
      EXPECT_TRUE(eventually([&] { return recorded_from() == index_of("right"); }))
          << "after the chosen microphone went: " << recorded_from() << "\n" << pactl("list short sources");
      // Plugged in again, it is found again by its name for the next take.
      left = load_microphone("left", "Left Microphone");
      ASSERT_TRUE(eventually([&] { return audio::list_input_devices(*backend).size() == 2; }));
      ASSERT_EQ(rig.start(), "");
      EXPECT_TRUE(eventually([&] { return recorded_from() == index_of("left"); }))
          << "after the chosen microphone came back: " << recorded_from() << "\n" << pactl("list short sources");
      (void)rig.stop();
      pactl("unload-module " + left);
      continue;
    }
    // A take after the change holds what the new default heard.
    std::this_thread::sleep_for(500ms);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(rig.start(), "");
    right_mic.say();
    ASSERT_TRUE(right_mic.wait_said(30s));
    auto take = rig.stop();
    const auto held = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(take.has_value() && take->ok()) << (take ? take->error() : "no reply");
    expect_whole(take->value(), ref, held, 320);
  }
  pactl("unload-module " + right);
}

}  // namespace
