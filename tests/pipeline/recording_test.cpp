// The recording state machine in its three modes, through the headless driver: hotkey presses
// and releases (auto-repeat included), the bar's buttons, a final take still running (busy, held
// up by an audio thread that does not answer yet), no engine loaded. Each row gives what the
// program did, in order, and where the session ended.
#include <gtest/gtest.h>

#include "pipeline/session.hpp"

namespace pipeline_test {
namespace {

const std::string kNoModel = "no model loaded — download it in the Tindrelow window";

// What the user sees the program do: the bar shown and hidden, recording started and stopped,
// the bar's mode, a take handed to the pipeline, the no-model error.
Strings trace(Session& s, size_t from) {
  Strings out;
  for (const auto& l : s.since(from)) {
    if (l.contains("window")) out.push_back(l["window"].get<std::string>());
    const std::string log = l.value("log", "");
    if (log == "[tindrelow] unmute -> recording start") out.push_back("start");
    if (log == "[tindrelow] stop -> transcribe") out.push_back("stop");
    const std::string event = l.value("event", "");
    if (event == "tindrelow://mode") out.push_back("mode " + l["payload"].get<std::string>());
    if (event == "tindrelow://state") {
      const std::string state = l["payload"]["state"], detail = l["payload"]["detail"];
      if (state == "transcribing" && detail.empty()) out.push_back("take");
      if (state == "error" && detail == kNoModel) out.push_back("no model");
    }
  }
  return out;
}

struct Row {
  std::string name;
  std::string mode;
  std::vector<Json> ops;
  Strings trace;
  bool active, recording;
};

const Strings kStart = {"show bar", "mode listening", "start"};

Strings cat(std::initializer_list<Strings> parts) {
  Strings out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<Row> rows() {
  const Json stall = op("stall_audio"), unstall = op("stall_audio", {{"on", false}});
  return {
      {"toggle: a held key starts once; the next press after a release stops",
       "toggle",
       {press(), press(), press(), release(), press()},
       cat({kStart, {"stop", "mode muted", "take"}}),
       true,
       false},
      {"toggle: the show/hide key while recording stops, and the take still runs with the bar closed",
       "toggle",
       {tap(), tap("show")},
       cat({kStart, {"stop", "mode muted", "take", "hide bar"}}),
       false,
       false},
      {"toggle: a press while a take runs and no bar is open does nothing but uses up the latch",
       "toggle",
       {stall, tap(), tap("show"), press(), unstall, wait_idle(), press(), release(), press()},
       cat({kStart, {"stop", "mode muted", "take", "hide bar"}, kStart}),
       true,
       true},
      {"toggle: the bar's microphone button while a take runs does nothing",
       "toggle",
       {stall, tap(), tap(), call("bar_mute"), unstall, wait_idle()},
       cat({kStart, {"stop", "mode muted", "take"}}),
       true,
       false},
      {"toggle: no engine opens the bar with the error, and every press retries",
       "toggle",
       {op("engine", {{"kind", "none"}}), tap(), tap()},
       {"show bar", "no model", "no model"},
       true,
       false},
      {"toggle: the show/hide key opens a muted bar, the microphone button records, close stops and hides",
       "toggle",
       {call("bar_mute"), tap("show"), call("bar_mute"), call("bar_close")},
       {"show bar", "mode muted", "mode listening", "start", "stop", "mode muted", "take", "hide bar"},
       false,
       false},
      {"toggle: the show/hide key twice opens and closes the bar without recording",
       "toggle",
       {press("show"), press("show"), release("show"), press("show")},
       {"show bar", "mode muted", "hide bar"},
       false,
       false},
      {"toggle: a key that is neither hotkey is ignored",
       "toggle",
       {op("tap", {{"combo", "Ctrl+Alt+J"}})},
       {},
       false,
       false},
      {"continuous: presses start and stop like toggle",
       "continuous",
       {tap(), tap()},
       cat({kStart, {"stop", "mode muted", "take"}}),
       true,
       false},
      {"unknown mode text: toggle",
       "Push_To_Talk",
       {press(), release()},
       kStart,
       true,
       true},
      {"push to talk: recording while held, auto-repeat ignored, the bar closes at the release",
       "push_to_talk",
       {press(), press(), release()},
       cat({kStart, {"stop", "mode muted", "take", "hide bar"}}),
       false,
       false},
      {"push to talk: press and release while a take runs are both ignored",
       "push_to_talk",
       {stall, press(), release(), press(), release(), unstall, wait_idle()},
       cat({kStart, {"stop", "mode muted", "take", "hide bar"}}),
       false,
       false},
      {"push to talk: in a bar session opened by the show/hide key the bar stays open, muted",
       "push_to_talk",
       {tap("show"), press(), release()},
       {"show bar", "mode muted", "mode listening", "start", "stop", "mode muted", "take"},
       true,
       false},
      {"push to talk: no engine shows the error while held and closes the bar at the release",
       "push_to_talk",
       {op("engine", {{"kind", "none"}}), press(), release()},
       {"show bar", "no model", "hide bar"},
       false,
       false},
  };
}

TEST(RecordingStateMachine, Transitions) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    Session s;
    s.run({engine("whisper"), settings({{"dictation_mode", row.mode}})});
    const size_t from = s.size();
    s.run(row.ops);
    EXPECT_EQ(trace(s, from), row.trace);
    const Json st = s.state();
    EXPECT_EQ(st["active"].get<bool>(), row.active);
    EXPECT_EQ(st["recording"].get<bool>(), row.recording);
    EXPECT_EQ(st["bar_visible"].get<bool>(), row.active);
    if (!row.recording) {
      s.step(wait_idle());
      EXPECT_FALSE(s.state()["busy"].get<bool>());
    }
  }
}

TEST(RecordingStateMachine, ASecondStartKeepsTheRecordingAndItsAudio) {
  // The bar's microphone button starts a recording; a push-to-talk press then must not start it
  // again (which would empty the capture buffer and start a second pair of loops).
  Session s;
  s.run({engine("whisper", Json::array({Json{{"text", "kept"}}})), settings({{"dictation_mode", "push_to_talk"}}),
         tap("show"), call("bar_mute"), samples(4096, 0.1f), press(), samples(4096, 0.1f), release(), wait_idle()});
  const Strings starts = [&] {
    Strings out;
    for (const auto& l : s.logs()) {
      if (l == "[tindrelow] unmute -> recording start") out.push_back(l);
    }
    return out;
  }();
  EXPECT_EQ(starts.size(), 1u);
  EXPECT_EQ(s.engine_calls(), (Strings{"8192 -> kept"}));
  const Json st = s.state();
  EXPECT_TRUE(st["active"].get<bool>()) << "the session was open before the key went down";
  EXPECT_FALSE(st["busy"].get<bool>());
}

TEST(RecordingStateMachine, TheModeIsReadAtEachKeyEvent) {
  Session s;
  s.run({engine("whisper"), press()});
  // Switched to push to talk while recording: the release is now a push-to-talk release, but
  // the key was not held in that mode, so nothing happens; the next press is push to talk.
  s.run({settings({{"dictation_mode", "push_to_talk"}}), release()});
  EXPECT_TRUE(s.state()["recording"].get<bool>());
  s.run({call("bar_close"), wait_idle()});
  const size_t from = s.size();
  s.run({press(), release()});
  EXPECT_EQ(trace(s, from), cat({kStart, {"stop", "mode muted", "take", "hide bar"}}));
}

TEST(RecordingStateMachine, StartWarmsTheLocalChatModelForAnEnglishRewrite) {
  struct Case {
    Json values;
    Strings warmed;
  };
  const std::vector<Case> cases = {
      {{{"ai_format", true}, {"ollama_model", "qwen2.5:1.5b"}}, {"qwen2.5:1.5b"}},
      {{{"ai_format", true}, {"ai_provider", "groq"}}, {}},
      {{{"ai_format", true}, {"language", "auto"}}, {}},
      {{{"ai_format", false}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tindrelow::to_compact(c.values));
    Session s;
    s.run({engine("whisper"), settings(c.values), tap(), tap(), wait_idle()});
    EXPECT_EQ(s.of("warm"), c.warmed);
  }
}

}  // namespace
}  // namespace pipeline_test
