// The greedy transducer loop behind a scripted decoder step, the respacing of the text, and
// token, word and sentence segments.
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "speech_model/decode/greedy.hpp"
#include "speech_model/decode/segments.hpp"

using namespace speech_model;
using namespace speech_model::decode;

namespace {

// Runs greedy_decode against a step whose logits come from a function of the frame index and the
// number of tokens kept so far, then checks the text and segment helpers on small hand-made token
// lists. The step stores its token count in the decoder state, so the loop's handling of states
// shows up in the logits it gets and in the recorded calls. The loop cases compare tokens, their
// frames and the number of decoder runs. The segment tests go from ids and frames through
// make_result, or start from a result built by hand, and then call build_segments at each
// granularity.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Frames carry their own index as their first value. The step reads it back, together with the
// number of tokens emitted so far, which it keeps in the first state: a loop that kept the
// candidate state after a blank would see a wrong count and get another script line.
struct ScriptedStep : DecodeStep {
  using Script = std::function<std::vector<float>(size_t frame, size_t emitted_so_far)>;
  explicit ScriptedStep(Script s) : script(std::move(s)) {}

  // One entry for each run, holding what the loop passed in. The count is taken from the state, so
  // it shows which state the loop kept and not how often the step was called.
  struct Call {
    size_t frame;
    int32_t previous;
    size_t emitted_so_far;
  };
  // Returns a candidate state that claims one more token, whatever the script answers, even a
  // blank. Whether that claim becomes true is the loop's decision: it has to drop the candidate
  // after a blank. The frame must hold at least one value and the first state too.
  Outcome<StepOutput> run(std::span<const float> frame, int32_t previous, const DecoderState& state) override {
    const auto t = static_cast<size_t>(frame[0]);
    const auto n = static_cast<size_t>(state.first.data.at(0));
    calls.push_back({t, previous, n});
    DecoderState next = state;
    // Both states change, in opposite directions, so a candidate never equals the state it was
    // made from.
    next.first.data[0] += 1;
    next.second.data[0] -= 1;
    return StepOutput{script(t, n), next};
  }

  Script script;
  std::vector<Call> calls;
};

// One value in each state is enough: the first is the token count, which starts at 0.
DecoderState zero_state() { return {{{1, 1, 1}, {0.0f}}, {{1, 1, 1}, {0.0f}}}; }

// T frames of two values: the index, then a filler.
std::vector<float> frames_of(size_t count) {
  // Two values per frame match the 2 that the tests pass to greedy_decode as the frame width;
  // three frames give six values.
  std::vector<float> f;
  for (size_t i = 0; i < count; ++i) {
    f.push_back(static_cast<float>(i));
    f.push_back(0.5f);
  }
  return f;
}

// The hot index must be below the width, as the write is not range checked.
std::vector<float> one_hot(size_t width, size_t hot) {
  std::vector<float> v(width, 0.0f);
  v[hot] = 1.0f;
  return v;
}

struct LoopCase {
  const char* name;
  // The number of frames in the buffer, as against the length below, which says how many of them
  // are valid. With 5 frames and length 2 the script's token at frame 3 is never reached.
  size_t frames;
  int64_t length;
  // Bounds the search when the logits are longer: with size 3, {0, 1, 0, 9} gives token 1 and the
  // 9 is ignored. Shorter logits are searched in full.
  size_t vocab_size;
  // Also the result when the step returns no logits at all, which ends the frame as a blank does.
  int32_t blank;
  ScriptedStep::Script script;
  // The ids in the order of emission. On a tie the later index wins, so {1, 5, 5, 0} gives 2. In
  // {1, NaN, 0.5, 0.25} the NaN displaces the 1, then 0.5 displaces the NaN, and 0.25 is too small
  // to displace 0.5, so the result is 2 again.
  std::vector<int32_t> tokens;
  // Runs parallel to the tokens: one frame index for each, repeated when a frame emits several.
  std::vector<size_t> token_frames;
  size_t runs;  // decoder-joint runs
};

// GoogleTest finds this overload by argument lookup and prints the case name in place of a dump of
// the struct's bytes.
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class GreedyLoop : public testing::TestWithParam<LoopCase> {};

// The frame count and the valid length go in separately, so a case can make them differ. The
// output is checked first, because reading tokens from a failed outcome would make no sense.
TEST_P(GreedyLoop, Emits) {
  const LoopCase& c = GetParam();
  ScriptedStep step(c.script);
  auto frames = frames_of(c.frames);
  auto out = greedy_decode(step, frames, c.frames, 2, c.length, c.vocab_size, c.blank, zero_state());
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->tokens, c.tokens);
  EXPECT_EQ(out->frames, c.token_frames);
  EXPECT_EQ(step.calls.size(), c.runs);
}

// Blank is id 0 in these cases.
std::vector<float> blank4() { return one_hot(4, 0); }

// The last number of a case is its tokens plus its blanks. A frame that never yields a blank is
// left after ten tokens without a further run, so ten tokens at frame 0 and one blank at frame 1
// make 11 runs, and two frames with no blank make 20. A length of zero succeeds with no run at
// all.
INSTANTIATE_TEST_SUITE_P(
    Cases, GreedyLoop,
    testing::Values(
        LoopCase{"length_zero", 3, 0, 4, 0, [](size_t, size_t) { return one_hot(4, 1); }, {}, {}, 0},
        LoopCase{"all_blank", 3, 3, 4, 0, [](size_t, size_t) { return blank4(); }, {}, {}, 3},
        LoopCase{"frame_without_blank_gives_ten_tokens", 2, 2, 4, 0,
                 [](size_t frame, size_t) { return frame == 0 ? one_hot(4, 2) : blank4(); },
                 std::vector<int32_t>(10, 2), std::vector<size_t>(10, 0), 11},
        LoopCase{"never_blank_moves_on_every_ten", 2, 2, 4, 0, [](size_t, size_t) { return one_hot(4, 3); },
                 std::vector<int32_t>(20, 3),
                 [] {
                   std::vector<size_t> f(10, 0);
                   // Growing the vector fills just the new places, so the ten zeros stay and ten
                   // ones follow: ten tokens on frame 0, ten on frame 1.
                   f.resize(20, 1);
                   return f;
                 }(),
                 20},
        LoopCase{"tie_goes_to_the_later_index", 1, 1, 4, 0,
                 [](size_t, size_t n) { return n == 0 ? std::vector<float>{1, 5, 5, 0} : blank4(); }, {2}, {0}, 2},
        LoopCase{"logits_past_the_vocabulary_are_ignored", 1, 1, 3, 0,
                 [](size_t, size_t n) { return n == 0 ? std::vector<float>{0, 1, 0, 9} : std::vector<float>{1, 0, 0, 9}; },
                 {1}, {0}, 2},
        LoopCase{"shorter_logits_are_all_used", 1, 1, 6, 0,
                 [](size_t, size_t n) { return n == 0 ? std::vector<float>{0, 2} : std::vector<float>{2, 0}; }, {1}, {0},
                 2},
        LoopCase{"no_logits_count_as_blank", 2, 2, 4, 3, [](size_t, size_t) { return std::vector<float>{}; }, {}, {},
                 2},
        LoopCase{"nan_replaces_and_is_replaced", 1, 1, 4, 0,
                 [](size_t, size_t n) { return n == 0 ? std::vector<float>{1, kNaN, 0.5f, 0.25f} : blank4(); }, {2},
                 {0}, 2},
        LoopCase{"blank_other_than_zero", 2, 2, 4, 3,
                 [](size_t frame, size_t n) { return frame == 1 && n == 0 ? one_hot(4, 0) : one_hot(4, 3); }, {0}, {1}, 3},
        LoopCase{"tokens_at_frames_3_3_7", 9, 9, 4, 0,
                 [](size_t frame, size_t n) {
                   // The count picks the token: n of 0 and 1 at frame 3 give ids 1 and 2, and n of
                   // 2 at frame 7 gives id 3. Frame 3 takes three runs, frame 7 two, and the other
                   // seven frames one each, 12 in all.
                   if ((frame == 3 && n < 2) || (frame == 7 && n == 2)) return one_hot(4, 1 + n);
                   return blank4();
                 },
                 {1, 2, 3}, {3, 3, 7}, 12},
        LoopCase{"valid_length_shorter_than_the_frames", 5, 2, 4, 0,
                 [](size_t frame, size_t n) { return frame == 3 && n == 0 ? one_hot(4, 1) : blank4(); }, {}, {}, 2}),
    [](const testing::TestParamInfo<LoopCase>& p) { return std::string(p.param.name); });

TEST(GreedyLoop, FeedsBackTheLastTokenAndKeepsStatesOnlyOnEmit) {
  // Frame 0: token 2, then blank; frame 1: token 1, token 3, then blank.
  ScriptedStep step([](size_t frame, size_t n) {
    // Each answer needs both the frame and the count to match. If the blank that ends frame 0
    // advanced the state, frame 1 would start with a count of 2 and emit token 3 at once, without
    // token 1.
    if (frame == 0 && n == 0) return one_hot(4, 2);
    if (frame == 1 && n == 1) return one_hot(4, 1);
    if (frame == 1 && n == 2) return one_hot(4, 3);
    return one_hot(4, 0);
  });
  auto frames = frames_of(2);
  auto out = greedy_decode(step, frames, 2, 2, 2, 4, 0, zero_state());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->tokens, (std::vector<int32_t>{2, 1, 3}));
  // Three tokens and two blanks. The check must stop the test on failure, because the loop below
  // indexes the expected lists by run.
  ASSERT_EQ(step.calls.size(), 5u);
  // The first run gets the blank id as its previous token. A blank never becomes the previous
  // token later on: the run that opens frame 1 still gets 2, from before the blank that closed
  // frame 0.
  const std::vector<int32_t> previous = {0, 2, 2, 1, 3};
  const std::vector<size_t> counts = {0, 1, 1, 2, 3};
  const std::vector<size_t> at = {0, 0, 1, 1, 1};
  for (size_t i = 0; i < step.calls.size(); ++i) {
    EXPECT_EQ(step.calls[i].previous, previous[i]) << "run " << i;
    EXPECT_EQ(step.calls[i].emitted_so_far, counts[i]) << "run " << i;
    EXPECT_EQ(step.calls[i].frame, at[i]) << "run " << i;
  }
}

TEST(GreedyLoop, LengthsOutsideTheEncoderOutputAreErrors) {
  ScriptedStep step([](size_t, size_t) { return one_hot(4, 0); });
  auto frames = frames_of(3);
  // One past the three frames, a negative length, and the largest value, which would overflow in
  // careless arithmetic on the length.
  for (int64_t length : {int64_t{4}, int64_t{-1}, std::numeric_limits<int64_t>::max()}) {
    auto out = greedy_decode(step, frames, 3, 2, length, 4, 0, zero_state());
    ASSERT_FALSE(out) << length;
    EXPECT_EQ(out.error().display(),
              "inference error: encoded length " + std::to_string(length) + " does not fit the 3 encoder frames");
  }
  // Five values cannot be three frames of two, so the buffer size is checked against the frame
  // count as well as the length.
  auto ragged = greedy_decode(step, std::span<const float>(frames).first(5), 3, 2, 3, 4, 0, zero_state());
  ASSERT_FALSE(ragged);
  // Covers all four failed calls above: the arguments are rejected before the first decoder run.
  EXPECT_EQ(step.calls.size(), 0u);
}

TEST(GreedyLoop, StepErrorsEndTheDecode) {
  struct Failing : DecodeStep {
    Outcome<StepOutput> run(std::span<const float>, int32_t, const DecoderState&) override {
      // The step's error must come out of greedy_decode unchanged; the prefix in the text below is
      // what display adds for this kind.
      return TranscribeError::inference("Missing output: output_states_2");
    }
  } step;
  auto frames = frames_of(2);
  auto out = greedy_decode(step, frames, 2, 2, 2, 4, 0, zero_state());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "inference error: Missing output: output_states_2");
}

TEST(FrameTimes, AreFrameIndexTimesEightyMilliseconds) {
  // A repeated frame must give a repeated time, as several tokens can share one frame.
  const auto times = frame_times({0, 3, 3, 7, 1000});
  ASSERT_EQ(times.size(), 5u);
  EXPECT_EQ(times[0], 0.0f);
  // The comparison is exact, so the product has to be formed in float just as it is here.
  EXPECT_EQ(times[1], 3.0f * 0.08f);
  EXPECT_EQ(times[2], 0.24f);
  EXPECT_EQ(times[3], 0.56f);
  EXPECT_EQ(times[4], 1000.0f * 0.08f);
}

struct SpaceCase {
  const char* name;
  const char* in;
  const char* out;
};

void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.name; }

class Respacing : public testing::TestWithParam<SpaceCase> {};

TEST_P(Respacing, Rewrites) { EXPECT_EQ(respace(GetParam().in), GetParam().out) << GetParam().in; }

// Runs of white space shrink to one plain space, including tabs, line feeds and the no-break
// space. Spaces at either end and those before a comma or question mark go away, so a text of
// spaces alone becomes empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, Respacing,
    testing::Values(SpaceCase{"words_and_punctuation", " Hello, world.", "Hello, world."},
                    SpaceCase{"leading_space", " leading", "leading"},
                    SpaceCase{"two_spaces", "two  words", "two words"},
                    SpaceCase{"space_before_comma", "before , comma", "before, comma"},
                    SpaceCase{"space_at_the_end", "at the end ", "at the end"},
                    SpaceCase{"tab_and_line_feed", "tab\tand\nline", "tab and line"},
                    SpaceCase{"no_break_space", "no-break\u00a0space", "no-break space"},
                    SpaceCase{"accented_letters", " caf\u00e9 \u00fcber", "caf\u00e9 \u00fcber"},
                    SpaceCase{"ideographs", "\u4f60 \u597d", "\u4f60 \u597d"},
                    SpaceCase{"space_before_question_mark", "end ?", "end?"},
                    SpaceCase{"only_spaces", "   ", ""},
                    SpaceCase{"empty", "", ""}),
    [](const testing::TestParamInfo<SpaceCase>& p) { return std::string(p.param.name); });

TEST(Segments, TokenTextsTimesAndEnds) {
  // ids 1, 2, 9 (outside the table) and 3 at frames 3, 3, 5 and 7
  const std::vector<std::string> vocab = {"<unk>", " Hello", ",", " world", "<blk>"};
  TimestampedResult r = make_result({1, 2, 9, 3}, {3, 3, 5, 7}, vocab);
  EXPECT_EQ(r.text, "Hello, world");
  EXPECT_EQ(r.tokens, (std::vector<std::string>{" Hello", ",", " world"}));
  // One more than the tokens: id 9 is not in the table and adds no text, but its frame still gives
  // a time.
  ASSERT_EQ(r.timestamps.size(), 4u);

  auto tokens = build_segments(r, Granularity::Tokens);
  // Pairs tokens and times by position while both last; an end is the next time.
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0].text, " Hello");
  EXPECT_EQ(tokens[0].start, 0.24f);
  // Two tokens on one frame give the first of them no duration.
  EXPECT_EQ(tokens[0].end, 0.24f);
  EXPECT_EQ(tokens[1].end, 5.0f * 0.08f);
  EXPECT_EQ(tokens[2].start, 5.0f * 0.08f);
  EXPECT_EQ(tokens[2].end, 0.56f);

  TimestampedResult last = make_result({1, 2, 3}, {3, 3, 7}, vocab);
  auto ends = build_segments(last, Granularity::Tokens);
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends[0].end, 0.24f);
  EXPECT_EQ(ends[1].end, 0.56f);
  // The last token has no next time to end at, so it gets a fixed 0.05 s.
  EXPECT_EQ(ends[2].end, 0.56f + 0.05f);

  TimestampedResult none = make_result({}, {}, vocab);
  EXPECT_EQ(none.text, "");
  for (auto g : {Granularity::Tokens, Granularity::Words, Granularity::Sentences}) {
    EXPECT_TRUE(build_segments(none, g).empty());
  }
}

TimestampedResult timed(std::vector<std::string> tokens) {
  TimestampedResult r;
  // Token i starts at i seconds, so the times in a segment tell which tokens it was built from.
  // This has to come before the move below, which takes the tokens away.
  for (size_t i = 0; i < tokens.size(); ++i) r.timestamps.push_back(static_cast<float>(i));
  r.tokens = std::move(tokens);
  return r;
}

TEST(Segments, WordsJoinTokensUntilTheNextWordStart) {
  // A leading space starts a word, so "day" joins " to", and the joined text is trimmed.
  auto words = build_segments(timed({" to", "day", " is"}), Granularity::Words);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].text, "today");
  EXPECT_EQ(words[0].start, 0.0f);
  EXPECT_EQ(words[0].end, 2.0f);  // the end of "day" is the start of " is"
  EXPECT_EQ(words[1].text, "is");
  EXPECT_EQ(words[1].start, 2.0f);
  EXPECT_EQ(words[1].end, 2.05f);

  // A token that is only white space is left out, so "ther" joins the word before it.
  auto spaced = build_segments(timed({" hi", " ", "ther", "\xE2\x96\x81" "e"}), Granularity::Words);
  // The token with U+2581 in front starts a new word just as a leading space does.
  ASSERT_EQ(spaced.size(), 2u);
  EXPECT_EQ(spaced[0].text, "hither");
  EXPECT_EQ(spaced[0].end, 3.0f);
  // The literal is split after the escape because the "e" would otherwise be read as one more hex
  // digit.
  EXPECT_EQ(spaced[1].text, "\xE2\x96\x81" "e");  // U+2581 is no white space: the text keeps it
}

TEST(Segments, SentencesCloseAtTerminalPunctuation) {
  // The mark belongs to the sentence it closes, which therefore ends at 2, where " there" starts.
  // Tokens left over without a closing mark still form a last sentence.
  auto s = build_segments(timed({" Hi", ".", " there", " you"}), Granularity::Sentences);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].text, "Hi.");
  EXPECT_EQ(s[0].start, 0.0f);
  EXPECT_EQ(s[0].end, 2.0f);
  EXPECT_EQ(s[1].text, "there you");
  EXPECT_EQ(s[1].start, 2.0f);
  EXPECT_EQ(s[1].end, 3.05f);

  auto marks = build_segments(timed({" Stop", "!", " Why", "?", " Go", " on"}), Granularity::Sentences);
  ASSERT_EQ(marks.size(), 3u);
  EXPECT_EQ(marks[0].text, "Stop!");
  EXPECT_EQ(marks[1].text, "Why?");
  EXPECT_EQ(marks[2].text, "Go on");
}

TEST(Segments, WordsOfOnlyWhiteSpaceGiveNoSegments) {
  EXPECT_TRUE(build_segments(timed({" ", "  "}), Granularity::Words).empty());
  EXPECT_TRUE(build_segments(timed({" ", "\t"}), Granularity::Sentences).empty());
  // At token granularity nothing is joined or dropped, so white space counts as a segment like any
  // other token.
  EXPECT_EQ(build_segments(timed({" ", "\t"}), Granularity::Tokens).size(), 2u);
}

}  // namespace
