// The PortAudio backend on a real sound server: the test starts its own PulseAudio daemon with a
// null sink on a private socket, plays a spoken sentence into the sink and records the sink's
// monitor through ALSA's "pulse" device, the way the program records a microphone. The 16 kHz
// recording must match the played speech.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>

#include <fstream>
#include <thread>

#include "audio/audio.hpp"
#include "audio/wav.hpp"
#include "capture/rig.hpp"
#include "capture/run.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// A PulseAudio daemon of the test's own: private runtime directory, home and socket, a null sink
// whose monitor is the default source.
class SoundServer {
 public:
  explicit SoundServer(const TempDir& dir) : socket_((dir / "native").string()) {
    const auto run = dir / "run";
    const auto home = dir / "home";
    std::filesystem::create_directories(run);
    std::filesystem::create_directories(home);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    const auto config = dir / "pulse.pa";
    std::ofstream(config) << "load-module module-null-sink sink_name=tindrelow_null rate=48000 channels=2\n"
                          << "load-module module-native-protocol-unix socket=" << socket_ << " auth-anonymous=1\n"
                          << "set-default-sink tindrelow_null\n"
                          << "set-default-source tindrelow_null.monitor\n";
    log_ = (dir / "pulse.log").string();

    // As root PulseAudio only warns unless it is asked for system mode; a private runtime
    // directory and home keep it away from any session's daemon.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                    "PULSE_RUNTIME_PATH=" + run.string(), "XDG_RUNTIME_DIR=" + run.string()};
    std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false",
                                     "--use-pid-file=false", "--realtime=false", "--high-priority=false",
                                     "--log-target=stderr", "-F", config.string()};
    auto cstrs = [](std::vector<std::string>& v) {
      std::vector<char*> out;
      for (auto& s : v) out.push_back(s.data());
      out.push_back(nullptr);
      return out;
    };
    auto argv = cstrs(args);
    auto envp = cstrs(env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawnp(&pid_, "pulseaudio", &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~SoundServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  std::string address() const { return "unix:" + socket_; }

  // Waits until the daemon answers on its socket; false when it died or never answered.
  bool ready() {
    if (pid_ <= 0) return false;
    for (int i = 0; i < 100; ++i) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (std::system(("pactl --server=" + address() + " info >/dev/null 2>&1").c_str()) == 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string log() const {
    auto text = tindrelow::read_file(log_);
    return text ? *text : "";
  }

 private:
  std::string socket_;
  std::string log_;
  pid_t pid_ = -1;
};

// The best normalised correlation of `ref` against `rec` over every lag at which it fits.
double best_correlation(const std::vector<float>& ref, const std::vector<float>& rec, size_t* at_lag) {
  double ref_energy = 0;
  for (float v : ref) ref_energy += static_cast<double>(v) * v;
  double best = -1;
  if (rec.size() < ref.size() || ref_energy == 0) return best;
  // energy of rec over the window [lag, lag + n), kept as a running sum
  const size_t n = ref.size();
  double win = 0;
  for (size_t i = 0; i < n; ++i) win += static_cast<double>(rec[i]) * rec[i];
  for (size_t lag = 0; lag + n <= rec.size(); ++lag) {
    if (lag > 0) {
      win += static_cast<double>(rec[lag + n - 1]) * rec[lag + n - 1] -
             static_cast<double>(rec[lag - 1]) * rec[lag - 1];
    }
    double dot = 0;
    for (size_t i = 0; i < n; ++i) dot += static_cast<double>(ref[i]) * rec[lag + i];
    double r = win > 0 ? dot / std::sqrt(ref_energy * win) : 0;
    if (r > best) {
      best = r;
      *at_lag = lag;
    }
  }
  return best;
}

TEST(RealCapture, RecordsSpeechPlayedIntoAPulseAudioSink) {
  for (const char* tool : {"pulseaudio", "pactl", "paplay", "espeak-ng"}) {
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps.sh installs it)";
  }
  TempDir dir;
  SoundServer server(dir);
  ASSERT_TRUE(server.ready()) << "PulseAudio did not start:\n" << server.log();
  // PortAudio reaches the daemon through ALSA's pulse plugin, which reads this on first use.
  ::setenv("PULSE_SERVER", server.address().c_str(), 1);

  // Half a second of silence around the sentence: the sink's monitor only delivers while
  // something plays, so the recording starts with the file, give or take a few milliseconds.
  const auto spoken = dir / "spoken.wav";
  const auto speech = dir / "speech.wav";
  run_or_fail("espeak-ng -w '" + spoken.string() + "' 'The quick brown fox jumps over the lazy dog, twice.'");
  run_or_fail("sox '" + spoken.string() + "' '" + speech.string() + "' pad 0.5 0.5");
  auto played = audio::read_wav(speech);
  ASSERT_TRUE(played.ok()) << played.error();

  auto backend = audio::portaudio_backend();
  auto names = audio::list_input_devices(*backend);
  ASSERT_NE(std::find(names.begin(), names.end(), "pulse"), names.end()) << "ALSA's pulse device is missing";
  {
    // Listing again restarts PortAudio (no stream is open), which renumbers its devices; a device
    // found before is still found by its name.
    auto before = backend->devices();
    ASSERT_TRUE(before.ok()) << before.error();
    auto pulse = std::find_if(before->begin(), before->end(), [](const auto& d) { return d.name == "pulse"; });
    ASSERT_NE(pulse, before->end());
    ASSERT_TRUE(backend->devices().ok());
    auto config = backend->default_input_config(*pulse);
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_GT(config->rate, 0u);
    audio::DeviceInfo gone = *pulse;
    gone.name = "no such device";
    auto missing = backend->default_input_config(gone);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Invalid device");
  }

  std::vector<std::string> logs;
  tindrelow::set_log_sink([&](std::string_view line) { logs.emplace_back(line); });
  capture_test::Rig rig(backend, std::string("pulse"));
  rig.start();
  std::this_thread::sleep_for(300ms);

  std::atomic<bool> playing{true};
  float loudest = 0;
  std::thread meter([&] {
    while (playing.load()) {
      loudest = std::max(loudest, rig.level());
      std::this_thread::sleep_for(20ms);
    }
  });
  int status = std::system(("paplay --server=" + server.address() + " -d tindrelow_null '" + speech.string() + "'").c_str());
  std::this_thread::sleep_for(500ms);
  playing.store(false);
  meter.join();
  auto recorded = rig.stop();
  rig.close();
  tindrelow::set_log_sink({});

  EXPECT_EQ(status, 0) << "paplay failed";
  EXPECT_EQ(logs, std::vector<std::string>{}) << "the stream opened and ran without errors";
  ASSERT_TRUE(recorded.has_value());
  ASSERT_TRUE(recorded->ok()) << recorded->error();
  const auto& capture = recorded->value();
  EXPECT_GT(capture.rate, 0u);
  EXPECT_GE(capture.channels, 1);
  EXPECT_GT(loudest, 0.01f) << "the level cell followed the speech";

  // The sentence with a quarter second of its silence on each side, searched for in the recording.
  auto padded = audio::to_whisper_pcm(*played);
  ASSERT_GT(padded.size(), 8000u);
  std::vector<float> ref(padded.begin() + 4000, padded.end() - 4000);
  auto rec = audio::to_whisper_pcm(capture);
  const double seconds = static_cast<double>(rec.size()) / 16000.0;
  EXPECT_GT(seconds, static_cast<double>(ref.size()) / 16000.0) << "the whole sentence fits in the recording";
  size_t lag = 0;
  double r = best_correlation(ref, rec, &lag);
  std::printf("recorded %.2f s at %u Hz x%u; correlation with the played speech %.4f at a lag of %.0f ms\n", seconds,
              capture.rate, capture.channels, r, static_cast<double>(lag) / 16.0);
  RecordProperty("correlation", std::to_string(r));
  EXPECT_GT(r, 0.9);
}

}  // namespace
