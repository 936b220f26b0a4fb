// SpeechModel::transcribe: the silence it adds around the audio and the times it moves back.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <optional>
#include <vector>

#include "speech_model/audio.hpp"
#include "speech_model/speech_model.hpp"

using namespace speech_model;

namespace {

// Remembers what it was given; reports one segment at 0.1-0.5 s and one at 1.0-1.2 s of that audio.
struct RecordingModel : SpeechModel {
  std::vector<float> got;
  // Address of the span handed to transcribe_raw, kept just to compare with the caller's buffer;
  // it is not dereferenced, since a padded buffer may be gone once transcribe returns.
  const float* got_data = nullptr;
  bool fail = false;
  Outcome<TranscriptionResult> transcribe_raw(std::span<const float> samples, const TranscribeOptions&) override {
    got.assign(samples.begin(), samples.end());
    got_data = samples.data();
    if (fail) return TranscribeError::inference("Missing output: features");
    return TranscriptionResult{"a b", std::vector<TranscriptionSegment>{{"a", 0.1f, 0.5f}, {"b", 1.0f, 1.2f}}};
  }
};

struct PadCase {
  const char* name;
  // Milliseconds; nullopt leaves the option unset, so transcribe applies its default, which the
  // first row below pins at 250 ms of lead and no trail.
  std::optional<uint32_t> lead, trail;
  // Counted in samples at 16 per millisecond, so 100 ms gives 1600.
  size_t zeros_before, zeros_after;
  float shift;  // seconds the times move back
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const PadCase& c, std::ostream* os) { *os << c.name; }

class Padding : public testing::TestWithParam<PadCase> {};

TEST_P(Padding, PadsAndRetimes) {
  const PadCase& c = GetParam();
  // The samples are nonzero so that audio cannot be mistaken for the added silence.
  const std::vector<float> audio(800, 0.25f);
  RecordingModel model;
  TranscribeOptions options;
  options.leading_silence_ms = c.lead;
  options.trailing_silence_ms = c.trail;
  auto r = model.transcribe(audio, options);
  ASSERT_TRUE(r);

  // Fatal on a mismatch, because the iterator offsets below would leave the buffer if it were
  // shorter.
  ASSERT_EQ(model.got.size(), c.zeros_before + audio.size() + c.zeros_after);
  EXPECT_TRUE(std::all_of(model.got.begin(), model.got.begin() + static_cast<long>(c.zeros_before),
                          [](float v) { return v == 0.0f; }));
  EXPECT_TRUE(std::equal(audio.begin(), audio.end(), model.got.begin() + static_cast<long>(c.zeros_before)));
  // With zeros_after at 0 the range is empty and all_of holds trivially; the size check above is
  // what rules out a trailing pad.
  EXPECT_TRUE(std::all_of(model.got.end() - static_cast<long>(c.zeros_after), model.got.end(),
                          [](float v) { return v == 0.0f; }));

  EXPECT_EQ(r->text, "a b");
  ASSERT_TRUE(r->segments);
  ASSERT_EQ(r->segments->size(), 2u);
  const auto& s = *r->segments;
  // Start and end are clamped separately: with a 0.25 s shift the first segment, 0.1-0.5, becomes
  // 0-0.25, so it gets shorter instead of moving as a whole.
  EXPECT_FLOAT_EQ(s[0].start, std::max(0.1f - c.shift, 0.0f));
  EXPECT_FLOAT_EQ(s[0].end, std::max(0.5f - c.shift, 0.0f));
  EXPECT_FLOAT_EQ(s[1].start, std::max(1.0f - c.shift, 0.0f));
  EXPECT_FLOAT_EQ(s[1].end, std::max(1.2f - c.shift, 0.0f));
}

// In the last row the 2 s lead exceeds even the latest time, 1.2 s, so both segments collapse to
// 0-0 but must still be reported.
INSTANTIATE_TEST_SUITE_P(
    Options, Padding,
    testing::Values(PadCase{"defaults", std::nullopt, std::nullopt, 4000, 0, 0.25f},  // 0.1 -> 0, 1.0 -> 0.75
                    PadCase{"trailing_only", 0, 100, 0, 1600, 0.0f},
                    PadCase{"both", 100, 100, 1600, 1600, 0.1f},
                    PadCase{"long_lead_clamps_at_zero", 2000, std::nullopt, 32000, 0, 2.0f}),
    [](const testing::TestParamInfo<PadCase>& p) { return std::string(p.param.name); });

TEST(Padding, NoSilenceHandsOverTheCallersSamples) {
  const std::vector<float> audio(800, 0.25f);
  RecordingModel model;
  TranscribeOptions none;
  none.leading_silence_ms = 0;
  none.trailing_silence_ms = 0;
  auto r = model.transcribe(audio, none);
  ASSERT_TRUE(r);
  // Equal addresses show that no copy is made when both silences are 0.
  EXPECT_EQ(model.got_data, audio.data());
  EXPECT_FLOAT_EQ((*r->segments)[0].start, 0.1f);
}

TEST(Padding, ErrorsPassThroughUnchanged) {
  RecordingModel model;
  model.fail = true;
  // Default options still add the leading silence, so the error comes back through the padded
  // path, where there are no segments to move.
  auto r = model.transcribe(std::vector<float>(10, 0.0f), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "inference error: Missing output: features");
}

TEST(Padding, PrependSilenceIsSixteenZerosPerMillisecond) {
  const std::vector<float> audio = {1, 2};
  EXPECT_EQ(audio::prepend_silence(audio, 0), audio);
  EXPECT_EQ(audio::prepend_silence(audio, 1), (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}));
}

TEST(Errors, DisplayTexts) {
  EXPECT_EQ(TranscribeError::model_not_found("/m").display(), "model not found: /m");
  EXPECT_EQ(TranscribeError::inference("x").display(), "inference error: x");
  EXPECT_EQ(TranscribeError::audio("x").display(), "audio error: x");
  EXPECT_EQ(TranscribeError::config("x").display(), "config error: x");
  // Unlike the four kinds above, io and other show their message without a prefix.
  EXPECT_EQ(TranscribeError::io("Missing <blk> token in vocabulary").display(), "Missing <blk> token in vocabulary");
  EXPECT_EQ(TranscribeError::other("x").display(), "x");
}

}  // namespace
