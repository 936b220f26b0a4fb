// The roads of one take through the pipeline, driven through the headless driver with a scripted
// engine: for each, the state events in order, the engine's calls, the diagnostics that matter,
// and busy clear at the end. Audio goes straight into the capture buffer (the microphone adds
// nothing of its own), so each take holds exactly the samples the row gives, unless the row lets
// time run for the live loops.
#include <gtest/gtest.h>

#include <fstream>

#include "history/history.hpp"
#include "pipeline/session.hpp"

namespace pipeline_test {
namespace {

const std::string kTranscribing = "transcribing: ";
const std::string kTyping = "pasting: typing…";
const std::string kTyped = "idle: typed ✓";
const std::string kRecording = "recording: listening…";

// Speech that the tone engine hears as alpha, a pause, speech heard as beta, a pause, speech heard
// as gamma: with time running, the loop closes two segments at the pauses (4.05 s and 8.1 s) and
// the stop at 9.6 s leaves gamma as the remainder.
std::vector<Json> three_words() {
  return {tone(300, 3.0), silence(1.2), tone(450, 3.0), silence(1.2), tone(600, 1.0), advance(9600)};
}

struct PathCase {
  std::string name;
  std::vector<Json> setup;  // before the dictation key goes down
  std::vector<Json> take;   // between the start and the stop
  Strings states;           // from the stop on
  Strings engine;           // texts the engine returned (or "error: ..."), in order
  Strings logs;             // lines that must be among the diagnostics, in this order
  std::string pasted;       // the last take afterwards ("" for none)
  std::vector<Json> after = {};  // between the stop and the wait for the end
};

std::vector<PathCase> cases() {
  return {
      {"segments and remainder joined",
       {engine("groq")},
       three_words(),
       {kTranscribing, kTyping, kTyped},
       {"alpha", "beta", "gamma"},
       {"[tindrelow] stop -> 16 chars pasted after 0 ms (final decode only; segments pre-decoded during pauses)",
        "[tindrelow] recognized: \"Alpha beta gamma\" -> pasting"},
       "Alpha beta gamma"},
      {"a silent take of a second is not decoded",
       {engine("whisper", Json::array({Json{{"text", "Thanks for watching"}}}))},
       {samples(16000, 0.0f)},
       {kTranscribing, "idle: (nothing recognized)"},
       {},
       {"[tindrelow] remainder has no voiced frames — skipping decode",
        "[tindrelow] stop -> 0 chars pasted after 0 ms (final decode only; segments pre-decoded during pauses)",
        "[tindrelow] transcription empty"},
       ""},
      {"a shorter silent take is decoded and a lone filler dropped",
       {engine("whisper", Json::array({Json{{"text", "you"}}}))},
       {samples(15999, 0.0f)},
       {kTranscribing, "idle: (nothing recognized)"},
       {"you"},
       {"[tindrelow] transcription empty"},
       ""},
      {"below a tenth of a second nothing is decoded",
       {engine("whisper", Json::array({Json{{"text", "hello"}}}))},
       {samples(1599, 0.0f)},
       {kTranscribing, "idle: (nothing recognized)"},
       {},
       {},
       ""},
      {"a tenth of a second is decoded",
       {engine("whisper", Json::array({Json{{"text", "hello"}}}))},
       {samples(1600, 0.0f)},
       {kTranscribing, kTyping, kTyped},
       {"hello"},
       {"[tindrelow] recognized: \"Hello\" -> pasting"},
       "Hello"},
      {"speech is trimmed to its span and passes the text stage",
       {engine("parakeet", Json::array({Json{{"text", "um tyndrelow said \"hi\" new line sign off"}}}))},
       {samples(8000, 0.0f), samples(4096, 0.1f), samples(8000, 0.0f)},
       {kTranscribing, kTyping, kTyped},
       {"um tyndrelow said \"hi\" new line sign off"},
       {"[tindrelow] recognized: \"Tindrelow said \\\"hi\\\"\\nBest,\\nSam\" -> pasting"},
       "Tindrelow said \"hi\"\nBest,\nSam"},
      {"no audio: the audio thread's error",
       {engine("whisper")},
       {},
       {kTranscribing, "error: no audio captured (mic busy or muted?)"},
       {},
       {"[tindrelow] error: no audio captured (mic busy or muted?)"},
       ""},
      {"no audio after a closed segment: the segment is pasted",
       {engine("groq"), op("mic", {{"idle", "none"}})},
       {tone(300, 3.0), silence(1.05), advance(4500)},
       {kTranscribing, kTyping, kTyped},
       {"alpha"},
       {"[tindrelow] remainder unavailable (no audio captured (mic busy or muted?)); pasting closed segments"},
       "Alpha"},
      {"the engine fails: its error",
       {engine("whisper", Json::array({Json{{"error", "whisper failed: out of memory"}}}))},
       {samples(4096, 0.1f)},
       {kTranscribing, "error: whisper failed: out of memory"},
       {"error: whisper failed: out of memory"},
       {"[tindrelow] error: whisper failed: out of memory"},
       ""},
      {"the capture does not answer within 10 s",
       {engine("whisper"), op("stall_audio")},
       {samples(4096, 0.1f)},
       {kTranscribing, "error: audio capture did not respond"},
       {},
       {"[tindrelow] error: audio capture did not respond"},
       ""},
      {"the capture does not answer, a segment was closed: it is pasted and the error shown",
       {engine("groq")},
       {tone(300, 3.0), silence(1.2), advance(4500), op("stall_audio")},
       {kTranscribing, kTyping, kTyped, "error: audio capture did not respond"},
       {"alpha"},
       {"[tindrelow] remainder unavailable (audio capture did not respond); pasting closed segments",
        "[tindrelow] recognized: \"Alpha\" -> pasting", "[tindrelow] error: audio capture did not respond"},
       "Alpha"},
      {"the engine is gone by the stop: the closed segment is pasted and the error shown",
       {engine("groq")},
       {tone(300, 3.0), silence(1.2), advance(4500), tone(450, 1.0, true), op("engine", {{"kind", "none"}})},
       {kTranscribing, kTyping, kTyped, "error: engine not loaded"},
       {"alpha"},
       {"[tindrelow] remainder unavailable (engine not loaded); pasting closed segments"},
       "Alpha"},
      {"no engine and no segment: the error alone",
       {engine("whisper")},
       {samples(4096, 0.1f), op("engine", {{"kind", "none"}})},
       {kTranscribing, "error: engine not loaded"},
       {},
       {"[tindrelow] error: engine not loaded"},
       ""},
      {"an English take in a chat application is rewritten",
       {engine("whisper", Json::array({Json{{"text", "see you at noon"}}})),
        settings({{"ai_format", true}}), op("frontmost", {{"name", "Slack"}, {"title", "general"}}),
        op("chat", {{"replies", Json::array({Json{{"text", "see u at noon 👋"}}})}})},
       {samples(4096, 0.1f)},
       {kTranscribing, "transcribing: formatting…", kTyping, kTyped},
       {"see you at noon"},
       {},
       "see u at noon 👋"},
      {"a German take gets no rewrite",
       {engine("whisper", Json::array({Json{{"text", "bis später"}}})),
        settings({{"ai_format", true}, {"language", "de"}}), op("frontmost", {{"name", "Slack"}})},
       {samples(4096, 0.1f)},
       {kTranscribing, kTyping, kTyped},
       {"bis später"},
       {},
       "Bis später"},
      {"a failed rewrite pastes the cleaned text, the instruction included",
       {engine("whisper", Json::array({Json{{"text", "ship it rewrite this as a tweet"}}})),
        settings({{"ai_format", true}}), op("frontmost", {{"name", "Terminal"}}),
        op("chat", {{"replies", Json::array({Json{{"error", "ollama: connection refused"}}})}})},
       {samples(4096, 0.1f)},
       {kTranscribing, "transcribing: formatting…", "transcribing: AI formatting unavailable — pasting as heard",
        kTyping, kTyped},
       {"ship it rewrite this as a tweet"},
       {"[tindrelow] ai-format skipped (ollama: connection refused); pasting raw"},
       "Ship it rewrite this as a tweet"},
      {"a standalone instruction with no last take is pasted as spoken",
       {engine("whisper", Json::array({Json{{"text", "make it more formal"}}})),
        settings({{"ai_format", true}}), op("frontmost", {{"name", "Terminal"}})},
       {samples(4096, 0.1f)},
       {kTranscribing, "info: No previous dictation to rewrite — pasted as spoken", kTyping, kTyped},
       {"make it more formal"},
       {"[tindrelow] standalone directive with no stored take; pasting raw"},
       "Make it more formal"},
      {"a failed paste leaves the text on the clipboard, in the last take and in the history",
       {engine("whisper", Json::array({Json{{"text", "keep me"}}})), op("paste_fails", {{"error", "XTest: no display"}})},
       {samples(4096, 0.1f)},
       {kTranscribing, kTyping, "error: paste failed — text is on your clipboard, press Ctrl+V (or tap ⏎)"},
       {"keep me"},
       {"[tindrelow] recognized: \"Keep me\" -> pasting", "[tindrelow] paste failed: XTest: no display"},
       "Keep me"},
      {"the pipeline's thread cannot start: the error, and busy is clear",
       {engine("whisper"), op("refuse_thread", {{"name", "pipeline"}})},
       {samples(4096, 0.1f)},
       {kTranscribing, "error: could not start the transcription"},
       {},
       {"[tindrelow] could not start the pipeline thread: Resource temporarily unavailable (os error 11)",
        "[tindrelow] error: could not start the transcription"},
       ""},
  };
}

// The lines of `want` in `have`, in order (others may come between).
::testing::AssertionResult in_order(const Strings& have, const Strings& want) {
  size_t at = 0;
  for (const auto& line : have) {
    if (at < want.size() && line == want[at]) ++at;
  }
  if (at == want.size()) return ::testing::AssertionSuccess();
  std::string all;
  for (const auto& l : have) all += "  " + l + "\n";
  return ::testing::AssertionFailure() << "missing \"" << want[at] << "\" in:\n" << all;
}

Strings texts_of(const Strings& calls) {
  Strings out;
  for (const auto& c : calls) out.push_back(c.substr(c.find(" -> ") + 4));
  return out;
}

TEST(PipelinePaths, EachRoadEndsAsItShould) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    Session s;
    s.step(op("clipboard", {{"text", "what the user copied"}}));
    s.run(c.setup);
    s.step(press());
    s.step(release());
    s.run(c.take);
    const size_t at_stop = s.size();
    s.step(tap());
    s.run(c.after);
    s.step(wait_idle());

    EXPECT_EQ(s.states(at_stop), c.states);
    EXPECT_EQ(texts_of(s.engine_calls()), c.engine);
    EXPECT_TRUE(in_order(s.logs(), c.logs));
    const Json st = s.state();
    EXPECT_FALSE(st["busy"].get<bool>());
    EXPECT_FALSE(st["recording"].get<bool>());
    EXPECT_TRUE(st["segments"].empty());
    EXPECT_EQ(st["last_take"].is_null() ? "" : st["last_take"].get<std::string>(), c.pasted);
    const auto history = history::load(s.driver().data_dir());
    EXPECT_EQ(history.empty() ? "" : history.back().text, c.pasted);
    if (c.states.back() == kTyped || (c.states.size() > 1 && c.states[c.states.size() - 2] == kTyped)) {
      // Typed into the application in front, and the user's clipboard given back.
      EXPECT_EQ(st["typed"], Json::array({c.pasted}));
      EXPECT_EQ(st["clipboard"], "what the user copied");
    } else if (!c.pasted.empty()) {
      EXPECT_EQ(st["typed"], Json::array());
      EXPECT_EQ(st["clipboard"], c.pasted) << "the text waits on the clipboard to be pasted by hand";
    }
  }
}

TEST(PipelinePaths, TheEngineGetsTheTrimmedSpanWhetherOrNotTheLoopScannedItFirst) {
  // 12 frames before the first voiced frame and 8 after the last one. With time running, the
  // partial loop has scanned the audio before the stop and the take carries that scan on; the
  // span must be the same as from a fresh scan.
  for (int64_t ticks : {0, 1, 3}) {
    SCOPED_TRACE(ticks);
    Session s;
    s.run({engine("groq", Json::array({Json{{"text", "x"}}})), op("mic", {{"idle", "none"}}), press(), release(),
           samples(20 * 256, 0.0f), samples(16 * 256, 0.1f), samples(40 * 256, 0.0f), advance(450 * ticks),
           samples(100, 0.0f), tap(), wait_idle()});
    EXPECT_EQ(s.engine_calls(), (Strings{std::to_string((12 + 16 + 8) * 256) + " -> x"}));
  }
}

TEST(PipelinePaths, AFlushInContinuousModeIsPastedWithoutBusyAndWithoutRewrite) {
  Session s;
  s.run({engine("whisper"), settings({{"dictation_mode", "continuous"}, {"ai_format", true}}),
         op("frontmost", {{"name", "Slack"}}), press(), release(), tone(300, 1.0), silence(2.5), advance(3600)});
  // The flush's take runs while the recording goes on; busy stays clear.
  EXPECT_TRUE(in_order(s.logs(), {"[tindrelow] continuous: flush after 2.1s pause",
                                  "[tindrelow] continuous flush -> transcribe segment",
                                  "[tindrelow] recognized: \"Alpha\" -> pasting"}));
  Json st = s.state();
  EXPECT_TRUE(st["recording"].get<bool>());
  EXPECT_FALSE(st["busy"].get<bool>());
  EXPECT_EQ(s.of("chat"), Strings{}) << "a flush is never rewritten";
  for (const auto& state : s.states()) EXPECT_NE(state, "transcribing: formatting…");
  EXPECT_EQ(st["last_take"], "Alpha");
}

TEST(PipelinePaths, TheTakeGoesToTheHistoryWithTheApplicationInFront) {
  Session s;
  s.run({engine("whisper", Json::array({Json{{"text", "first"}}, Json{{"text", "second"}}})),
         op("frontmost", {{"name", "gedit"}, {"title", "notes.txt"}}), press(), release(), samples(4096, 0.1f), tap(),
         wait_idle(), op("frontmost"), tap(), release(), samples(4096, 0.1f), tap(), wait_idle()});
  auto entries = history::load(s.driver().data_dir());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].text, "First");
  EXPECT_EQ(entries[0].app, "gedit");
  EXPECT_EQ(entries[1].text, "Second");
  EXPECT_EQ(entries[1].app, "");
}

TEST(PipelinePaths, TheTrainedDetectorLetsRecordedSpeechThroughAndSkipsASilentSecond) {
  // The program's own detector on a real recording: the speech is decoded (trimmed to less than
  // the whole clip, never to nothing), and a second take of silence alone is not decoded at all.
  headless::Options options;
  options.voice = "trained";
  Session s(options);
  const std::string clip = std::string(TINDRELOW_SPEECH_CLIPS) + "/en-Wikipedia-Ignore_All_Rules.wav";
  s.run({engine("whisper", Json::array({Json{{"text", "ignore all rules"}}})), op("mic", {{"idle", "none"}}),
         settings({{"dictation_mode", "push_to_talk"}}), press(), op("audio", {{"wav", clip}, {"now", true}}),
         samples(8000, 0.0f), release(), wait_idle()});
  const Strings calls = s.engine_calls();
  ASSERT_EQ(calls.size(), 1u);
  const size_t decoded = std::stoul(calls[0]);
  EXPECT_GT(decoded, 16000u * 40) << "the clip holds over 50 s of speech";
  EXPECT_LT(decoded, 853937u + 8000u) << "the silence after the speech is trimmed";
  EXPECT_EQ(s.state()["last_take"], "Ignore all rules");

  const size_t before = s.size();
  s.run({press(), samples(16000, 0.0f), release(), wait_idle()});
  EXPECT_EQ(s.engine_calls(before), Strings{});
  EXPECT_TRUE(in_order(s.logs(before), {"[tindrelow] remainder has no voiced frames — skipping decode",
                                        "[tindrelow] transcription empty"}));
}

// The bar's insert-last pastes on a thread of its own after a pause; whoever waits for the
// program to come to rest waits for that paste too. On the system clock the pause is real.
TEST(PipelinePaths, WaitIdleAlsoWaitsForTheRePasteOfTheLastTake) {
  headless::Options options = Session::energy_voice();
  options.virtual_clock = false;
  Session s(options);
  s.run({engine("whisper", Json::array({Json{{"text", "say it twice"}}})), op("mic", {{"idle", "none"}}),
         settings({{"dictation_mode", "push_to_talk"}}), press(), tone(300, 1.0, true), release(), wait_idle()});
  const Json take = s.state()["last_take"];
  ASSERT_TRUE(take.is_string());
  EXPECT_EQ(s.state()["typed"], Json::array({take}));
  const size_t before = s.size();
  s.run({call("bar_insert_last"), wait_idle()});
  EXPECT_EQ(s.state()["typed"], Json::array({take, take}));
  EXPECT_EQ(s.states(before), Strings{kTyped});
}

}  // namespace
}  // namespace pipeline_test
