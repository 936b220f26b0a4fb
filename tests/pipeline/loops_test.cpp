// The level and partial loops on the driver's virtual clock: ticks come when the test lets time
// run, so each check names the exact tick at which the loop acts. Speech is either pushed into
// the capture buffer at once (exact sample counts; the microphone then adds nothing) or played
// as time runs (the microphone adds silence after it).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "pipeline/session.hpp"

namespace pipeline_test {
namespace {

constexpr size_t kFrame = 256;

Json speech_frames(size_t frames) { return samples(frames * kFrame, 0.1f); }
Json quiet_frames(size_t frames) { return samples(frames * kFrame, 0.0f); }
const Json kMicQuiet = op("mic", {{"idle", "none"}});

Strings matching(const Strings& lines, const std::string& prefix) {
  Strings out;
  for (const auto& l : lines) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

TEST(PartialLoop, AutoStopsExactlyAtTheConfiguredSilence) {
  Session s;
  s.run({engine("groq"), kMicQuiet, settings({{"auto_stop_silence_secs", 2.0}}), press(), release(),
         speech_frames(62), quiet_frames(118), advance(450)});
  // 118 quiet frames are 1.888 s: not yet.
  EXPECT_TRUE(s.state()["recording"].get<bool>());
  EXPECT_EQ(matching(s.logs(), "[tindrelow] auto-stop"), Strings{});
  // 125 frames are exactly 2.0 s.
  s.run({quiet_frames(7), advance(450)});
  EXPECT_EQ(matching(s.logs(), "[tindrelow] auto-stop"), Strings{"[tindrelow] auto-stop after 2.0s silence"});
  EXPECT_EQ(s.time_of([](const Json& l) { return l.value("log", "") == "[tindrelow] stop -> transcribe"; }), 900);
  s.step(wait_idle());
  const Json st = s.state();
  EXPECT_FALSE(st["recording"].get<bool>());
  EXPECT_TRUE(st["active"].get<bool>()) << "the bar stays open, muted";
  EXPECT_FALSE(st["busy"].get<bool>());
}

TEST(PartialLoop, NoAutoStopWhenItIsOffOrNothingWasSaid) {
  for (const auto& [secs, first] : std::vector<std::pair<double, Json>>{{0.0, speech_frames(62)},
                                                                         {2.0, quiet_frames(1)}}) {
    SCOPED_TRACE(secs);
    Session s;
    s.run({engine("groq"), settings({{"auto_stop_silence_secs", secs}}), press(), release(), first, advance(10000)});
    EXPECT_TRUE(s.state()["recording"].get<bool>());
    EXPECT_EQ(matching(s.logs(), "[tindrelow] auto-stop"), Strings{});
    s.run({tap(), wait_idle()});
  }
}

TEST(PartialLoop, APauseClosesASegmentOnlyAfterThreeSecondsOfAudio) {
  // 2.9 s in all (2.1 s of speech and 0.8 s of pause) is too little; 3.0 s (2.2 s and 0.8 s) is
  // enough.
  struct Case {
    double speech;
    Strings closed;
  };
  for (const auto& c : std::vector<Case>{{2.1, {}}, {2.2, {"[tindrelow] segment closed: 2.3s decoded in 0 ms"}}}) {
    SCOPED_TRACE(c.speech);
    Session s;
    s.run({engine("groq", Json::array({Json{{"text", "alpha"}}})), kMicQuiet, press(), release(),
           samples(static_cast<size_t>(c.speech * 16000), 0.1f), samples(12800, 0.0f), advance(1350)});
    EXPECT_EQ(matching(s.logs(), "[tindrelow] segment closed"), c.closed);
    s.run({tap(), wait_idle()});
  }
}

TEST(PartialLoop, FourSecondsAndAPauseGiveOnePreDecodedSegmentThatTheStopJoins) {
  for (const std::string kind : {"whisper", "groq"}) {
    SCOPED_TRACE(kind);
    Session s;
    s.run({engine(kind), press(), release(), tone(300, 4.0), silence(1.0), tone(450, 1.0), advance(6300)});
    EXPECT_EQ(matching(s.logs(), "[tindrelow] segment closed"),
              Strings{"[tindrelow] segment closed: 4.1s decoded in 0 ms"});
    const Strings partials = s.events("tindrelow://partial");
    EXPECT_NE(std::find(partials.begin(), partials.end(), "\"alpha\""), partials.end()) << "the bar shows the segment";
    EXPECT_EQ(s.state()["segments"], Json::array({"alpha"}));
    const Strings listening = matching(s.states(), "listening: ");
    if (kind == "groq") {
      // The cloud engine gets the pause's decode but no rolling partials.
      EXPECT_EQ(partials, (Strings{"\"Listening…\"", "\"alpha\""}));
      EXPECT_EQ(listening, Strings{});
    } else {
      EXPECT_FALSE(listening.empty());
    }
    s.run({tap(), wait_idle()});
    EXPECT_EQ(s.state()["last_take"], "Alpha beta");
    const Strings calls = s.engine_calls();
    if (kind == "groq") {
      EXPECT_EQ(calls, (Strings{"66048 -> alpha", "18944 -> beta"}));
    }
  }
}

TEST(PartialLoop, ATooShortSegmentIsNotDecodedButStillCountsAsACut) {
  // 150 quiet frames, k frames of speech, 50 quiet: the cut's trimmed span is k + 20 frames,
  // 7936 samples for 11 frames (not decoded), 8192 for 12.
  for (const auto& [k, decoded] : std::vector<std::pair<size_t, bool>>{{11, false}, {12, true}}) {
    SCOPED_TRACE(k);
    Session s;
    s.run({engine("groq", Json::array({Json{{"text", "beta"}}})), kMicQuiet,
           settings({{"auto_stop_silence_secs", 2.0}}), press(), release(), quiet_frames(150), speech_frames(k),
           quiet_frames(50), advance(450)});
    EXPECT_EQ(s.engine_calls(), decoded ? Strings{"8192 -> beta"} : Strings{});
    EXPECT_EQ(matching(s.logs(), "[tindrelow] segment closed").size(), decoded ? 1u : 0u);
    // After the cut nothing is said, yet the silence since the cut stops the take.
    s.run({quiet_frames(125), advance(450)});
    EXPECT_EQ(matching(s.logs(), "[tindrelow] auto-stop"), Strings{"[tindrelow] auto-stop after 2.0s silence"});
    s.step(wait_idle());
  }
}

TEST(PartialLoop, RollingPartialsAreSpacedByTheirOwnDuration) {
  Json slow = Json::array();
  for (int i = 0; i < 3; ++i) slow.push_back(Json{{"delay_ms", 1000}, {"text", "alpha"}});
  Session s;
  s.run({engine("whisper", slow), press(), release(), tone(300, 8.0), advance(7000)});
  std::vector<int64_t> at;
  for (const auto& l : s.lines()) {
    if (l.contains("engine_call")) at.push_back(l["t"].get<int64_t>());
  }
  // Decodes end at 1450; the next tick one full decode later is 2800 (ends 3800), then 5150.
  ASSERT_GE(at.size(), 3u);
  EXPECT_EQ(std::vector<int64_t>(at.begin(), at.begin() + 3), (std::vector<int64_t>{1450, 3800, 6150}));
  const Strings slow_lines = matching(s.logs(), "[tindrelow] slow partial decode: 1000 ms for ");
  EXPECT_EQ(slow_lines.size(), 3u);
  if (!slow_lines.empty()) {
    EXPECT_EQ(slow_lines[0], "[tindrelow] slow partial decode: 1000 ms for 0.5s tail");
  }
  s.run({tap(), wait_idle()});
}

TEST(PartialLoop, AnEmptyPartialLeavesTheBarAlone) {
  Session s;
  s.run({engine("whisper", Json::array({Json{{"text", ""}}, Json{{"error", "whisper failed"}}})), press(), release(),
         tone(300, 2.0), advance(900)});
  EXPECT_EQ(s.events("tindrelow://partial"), Strings{"\"Listening…\""});
  EXPECT_EQ(matching(s.states(), "listening: "), Strings{});
  s.run({tap(), wait_idle()});
}

TEST(PartialLoop, ContinuousModeFlushesEachUtteranceOnce) {
  Session s;
  s.run({engine("groq"), settings({{"dictation_mode", "continuous"}}), press(), release(), tone(300, 1.0),
         silence(5.0), tone(450, 1.0), silence(2.5), advance(10000)});
  EXPECT_EQ(matching(s.logs(), "[tindrelow] continuous flush -> transcribe segment").size(), 2u)
      << "the silence after a flush needs new speech before the next one";
  EXPECT_EQ(matching(s.logs(), "[tindrelow] continuous: flush after ").size(), 2u);
  EXPECT_TRUE(s.state()["recording"].get<bool>());
  s.run({tap(), wait_idle()});
}

TEST(PartialLoop, PushToTalkOnlyShowsPartials) {
  Session s;
  s.run({engine("whisper"), settings({{"dictation_mode", "push_to_talk"}}), press(), tone(300, 4.0), silence(3.0),
         advance(7000)});
  EXPECT_EQ(matching(s.logs(), "[tindrelow] segment closed"), Strings{});
  EXPECT_EQ(matching(s.logs(), "[tindrelow] auto-stop"), Strings{});
  EXPECT_TRUE(s.state()["recording"].get<bool>());
  EXPECT_FALSE(matching(s.states(), "listening: ").empty());
  s.run({release(), wait_idle()});
}

TEST(LevelLoop, SendsTheLevelTimesFiftyEverySixtyMillisecondsWhileTheBarExists) {
  Session s;
  auto level = [](float v) { return op("level", {{"value", v}}); };
  s.run({engine("groq"), kMicQuiet, press(), release(), level(0.01f), advance(60), level(0.05f), advance(60),
         level(0.0f), advance(60), op("bar_window", {{"exists", false}}), level(0.05f), advance(60)});
  EXPECT_EQ(s.events("tindrelow://level"), (Strings{"0.5", "1.0", "0.0"}));
  std::vector<int64_t> at;
  for (const auto& l : s.lines()) {
    if (l.value("event", "") == "tindrelow://level") at.push_back(l["t"].get<int64_t>());
  }
  EXPECT_EQ(at, (std::vector<int64_t>{60, 120, 180}));
  s.run({tap(), wait_idle()});
}

// Waits in real time, while the virtual clock stands still, until the final take is done: a
// take that pastes nothing is over within milliseconds, well inside one tick of the loops.
void wait_not_busy(Session& s) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (s.state()["busy"].get<bool>() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(s.state()["busy"].get<bool>());
}

TEST(LiveLoops, ARecordingStartedWithinATickOfTheStopHasOnlyItsOwnLoops) {
  {
    SCOPED_TRACE("stop and start at the same instant");
    // The first take heard speech and 1.9 s of silence since; the next one gets silence only.
    Session s;
    s.run({engine("groq"), kMicQuiet, settings({{"auto_stop_silence_secs", 2.0}}), press(), release(),
           speech_frames(62), quiet_frames(118), advance(450), tap()});
    wait_not_busy(s);
    const size_t restart = s.size();
    s.run({tap(), quiet_frames(190), advance(450)});
    EXPECT_EQ(matching(s.logs(restart), "[tindrelow] auto-stop"), Strings{}) << "no auto-stop from the take before";
    EXPECT_TRUE(s.state()["recording"].get<bool>());
    // One level loop: 510, 570, ... 870.
    EXPECT_EQ(s.events("tindrelow://level", restart).size(), 7u);
    s.run({tap(), wait_idle()});
  }
  {
    SCOPED_TRACE("start 200 ms after the stop, before the old partial loop's next tick");
    // The first take heard 4 s of speech and 0.5 s of pause; the next one brings a second of
    // speech and a long pause, which the old loop's state would take for a segment to cut.
    Session s;
    s.run({engine("groq", Json::array({Json{{"text", "alpha"}}})), kMicQuiet,
           settings({{"auto_stop_silence_secs", 2.0}}), press(), release(), speech_frames(250), quiet_frames(31),
           advance(450), tap()});
    wait_not_busy(s);
    s.step(advance(200));
    const size_t restart = s.size();
    s.run({tap(), speech_frames(62), quiet_frames(250), advance(250)});
    EXPECT_EQ(matching(s.logs(restart), "[tindrelow] segment closed"), Strings{});
    EXPECT_EQ(s.engine_calls(restart), Strings{}) << "no stale segment decode";
    const Json st = s.state();
    EXPECT_EQ(st["segments"], Json::array());
    EXPECT_TRUE(st["recording"].get<bool>());
    s.run({tap(), wait_idle()});
  }
}

// Every line a long take prints, per instant of the virtual clock: lines printed at the same
// instant by different threads come in either order.
std::vector<Strings> by_instant(const std::vector<Json>& lines) {
  std::map<int64_t, Strings> at;
  for (const auto& l : lines) at[l.value("t", int64_t{-1})].push_back(tindrelow::to_compact(l));
  std::vector<Strings> out;
  for (auto& [t, group] : at) {
    std::sort(group.begin(), group.end());
    out.push_back(std::move(group));
  }
  return out;
}

// A long take of real speech from a 48 kHz stereo microphone, in each mode, run twice: once with
// the audio thread's 16 kHz form of the audio, converted piece by piece as it arrived, and once
// with every block converted whole where it is used. Every event, diagnostics line and engine
// call (with a digest of the exact samples decoded) is the same.
TEST(LiveLoops, ALongTakeGivesTheSameEventsWhetherConvertedAsItArrivesOrWhole) {
  const std::string clip = std::string(TINDRELOW_SPEECH_CLIPS) + "/en-Wikipedia-Ignore_All_Rules.wav";
  for (const std::string mode : {"toggle", "continuous", "push_to_talk"}) {
    SCOPED_TRACE(mode);
    std::vector<std::vector<Strings>> runs;
    size_t decodes = 0;
    for (bool whole : {false, true}) {
      headless::Options options;
      options.voice = "trained";
      options.rate = 48000;
      options.channels = 2;
      options.sample_digests = true;
      options.whole_conversion = whole;
      Session s(options);
      s.run({op("engine", {{"kind", "whisper"}, {"default", "words"}}),
             settings({{"dictation_mode", mode}, {"auto_stop_silence_secs", 2.0}}),
             mode == "push_to_talk" ? press() : tap(),
             op("audio", {{"wav", clip}}), silence(2.5), advance(57000)});
      // Toggle mode stops by itself after the last pause.
      if (mode != "toggle") s.step(mode == "push_to_talk" ? release() : tap());
      s.step(wait_idle());
      EXPECT_FALSE(s.state()["recording"].get<bool>());
      runs.push_back(by_instant(s.lines()));
      decodes = s.engine_calls().size();
    }
    EXPECT_GT(decodes, 50u);
    ASSERT_EQ(runs[0].size(), runs[1].size());
    for (size_t i = 0; i < runs[0].size(); ++i) ASSERT_EQ(runs[0][i], runs[1][i]) << "instant #" << i;
  }
}

}  // namespace
}  // namespace pipeline_test
