// A ramp of samples pushed through the capture callback on its own thread while Start, Cut,
// Snapshot and Stop race with it: the Cut and Stop replies of a recording, joined, must be one
// unbroken run of the ramp that covers every sample pushed while capturing was surely on and
// nothing pushed before the recording began. Built once more under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "audio/fake_backend.hpp"
#include "capture/rig.hpp"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kBlock = 480;      // samples per callback buffer
constexpr uint32_t kWrap = kBlock * 34952;  // below 2^24: floats hold every integer up to it exactly

uint32_t at(float v) { return static_cast<uint32_t>(v); }

// True when every sample is the one after its predecessor (modulo the wrap).
testing::AssertionResult unbroken(const std::vector<float>& s) {
  for (size_t i = 1; i < s.size(); ++i) {
    if (at(s[i]) != (at(s[i - 1]) + 1) % kWrap) {
      return testing::AssertionFailure() << "break after sample " << i - 1 << ": " << at(s[i - 1]) << " then "
                                         << at(s[i]);
    }
  }
  return testing::AssertionSuccess();
}

// Distance from a to b along the ramp.
uint32_t ahead(uint32_t a, uint32_t b) { return (b + kWrap - a) % kWrap; }

#ifndef CAPTURE_RACE_SUITE
#define CAPTURE_RACE_SUITE CaptureRace
#endif

TEST(CAPTURE_RACE_SUITE, RepliesJoinToExactlyWhatWasCaptured) {
  auto backend = std::make_shared<audio::FakeBackend>();
  audio::FakeDevice mic;
  mic.name = "Mic";
  mic.config = audio::StreamConfig{1, 16000, audio::SampleFormat::F32};
  backend->set_devices({mic}, "Mic");
  capture_test::Rig rig(backend, std::nullopt);
  rig.sync();

  // The library's real-time thread: one buffer every few tens of microseconds.
  struct Pusher {
    std::atomic<bool> done{false};
    std::atomic<uint64_t> pushed{0};  // samples whose push has returned
    std::atomic<bool> failed{false};
    std::thread thread;
    ~Pusher() {
      done.store(true);
      if (thread.joinable()) thread.join();
    }
  } p;
  auto& pushed = p.pushed;
  p.thread = std::thread([&] {
    std::vector<float> block(kBlock);
    uint64_t next = 0;
    while (!p.done.load()) {
      for (auto& v : block) v = static_cast<float>(next++ % kWrap);
      if (!backend->push(block)) p.failed.store(true);
      pushed.store(next);
      std::this_thread::sleep_for(20us);
    }
  });

  std::mt19937 rng(20240611);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint64_t before_start = pushed.load();
    rig.start();
    const uint64_t surely_on = pushed.load() + kBlock;  // the block in flight may predate Start

    std::vector<float> joined;
    for (int op = 0; op < 8; ++op) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 800));
      if (rng() % 2) {
        auto snap = rig.snapshot();
        if (snap) {
          ASSERT_TRUE(unbroken(snap->samples.to_vector()));
          if (!joined.empty()) {
            EXPECT_EQ(at(snap->samples.front()), (at(joined.back()) + 1) % kWrap);
          }
        }
      } else {
        auto part = rig.cut();
        ASSERT_TRUE(part.has_value());
        if (part->ok()) {
          joined.insert(joined.end(), (*part)->samples.begin(), (*part)->samples.end());
        } else {
          EXPECT_EQ(part->error(), "no audio captured");
        }
      }
    }
    // A loaded machine may leave the pusher unscheduled for a whole round: wait for one block
    // that is surely inside the recording.
    while (pushed.load() < surely_on + kBlock && !p.failed.load()) std::this_thread::sleep_for(100us);
    const uint64_t surely_sent = pushed.load();
    auto last = rig.stop();
    ASSERT_TRUE(last.has_value());
    if (last->ok()) joined.insert(joined.end(), (*last)->samples.begin(), (*last)->samples.end());

    ASSERT_FALSE(joined.empty());
    ASSERT_TRUE(unbroken(joined));
    const uint32_t first = at(joined.front());
    EXPECT_EQ(first % kBlock, 0u) << "a recording starts with a whole callback buffer";
    EXPECT_EQ(joined.size() % kBlock, 0u) << "and holds only whole ones";
    // Where the first kept sample sits in the whole ramp; a sample from before the recording
    // would land almost a whole wrap ahead.
    const uint64_t first_abs = before_start + ahead(static_cast<uint32_t>(before_start % kWrap), first);
    EXPECT_LE(first_abs, surely_on) << "the recording starts no later than the first block surely after Start";
    EXPECT_GE(first_abs + joined.size(), surely_sent) << "every sample pushed before Stop was sent is there";
    EXPECT_LE(first_abs + joined.size(), pushed.load() + kBlock) << "nothing that was not pushed";
  }
  EXPECT_FALSE(p.failed.load());
}

}  // namespace
