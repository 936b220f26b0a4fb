// The Parakeet model through the real ONNX Runtime, on the generated fixture models: the
// decoder-joint is scripted to emit " Hello" "," " world" "." at encoder frames 4, 4, 6, 7 and
// " how" " are" " you" "?" at frames 10, 12, 13, 13 of the padded audio.
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "speech_model/audio.hpp"
#include "speech_model/log.hpp"
#include "speech_model/onnx/parakeet.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace speech_model;
using speech_model::onnx::ParakeetModel;
using speech_model::onnx::Quantization;
using testing_support::TempDir;

namespace {

// Loads the model from the fixture directory or from an altered copy and checks its log records,
// text, segment times and error texts. The transcribe call pads the audio and takes the padding
// off the times again, while infer and recognize_batch use the audio as given, so the same tokens
// appear 0.25 s later there. Missing or unreadable files must fail the load; a model that loads
// but has wrong inputs or outputs must fail the decode. Tests that alter files do so in a
// temporary copy.
const fs::path kFixtures = fs::path(TINDRELOW_BINARY_DIR) / "fixtures" / "onnx";
const fs::path kModelDir = kFixtures / "parakeet";
const fs::path kVariants = kFixtures / "parakeet-variants";

// One second of a quiet 440 Hz tone: what the scripted decoder emits does not depend on it, but
// its length sets the number of encoder frames (15 once padded).
std::vector<float> tone(size_t n = 16000) {
  std::vector<float> s(n);
  // With 4000 samples of padding, 16000 become 20000. At 1280 samples per encoder frame that is 15
  // full frames, with 800 samples left over.
  for (size_t i = 0; i < n; ++i) s[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
  return s;
}

// A copy of the fixture directory that a test may break.
struct ModelCopy {
  TempDir dir;
  ModelCopy() {
    for (const auto& e : fs::directory_iterator(kModelDir)) fs::copy_file(e.path(), dir / e.path().filename().string());
  }
  fs::path path() const { return dir.path(); }
};

// Collects the speech model's records while alive; the level is back at Off afterwards.
struct Records {
  std::vector<std::string> lines;
  Records() {
    // The callback holds a pointer to this object, so a Records must stay where it was built, and
    // the destructor has to replace the callback before the lines go away.
    log::configure(log::Level::Info, [this](log::Level level, std::string_view module, std::string_view text) {
      // Gives lines such as "W onnx::session: text". Any level other than Warning is shown as "I".
      lines.push_back(std::string(level == log::Level::Warning ? "W " : "I ") + std::string(module) + ": " +
                      std::string(text));
    });
  }
  ~Records() { log::configure(log::Level::Off, {}); }
  // Compares whole lines, so the level letter and the module must match as well.
  bool has(const std::string& line) const {
    for (const auto& l : lines) {
      if (l == line) return true;
    }
    return false;
  }
  size_t warnings() const {
    size_t n = 0;
    // The comparison is true only for a match at position 0 and adds 1 then; warnings from other
    // modules are not counted.
    for (const auto& l : lines) n += l.rfind("W onnx::session", 0) == 0;
    return n;
  }
};

ParakeetModel load_fixture() {
  auto m = ParakeetModel::load(kModelDir, Quantization::Int8);
  // A fatal assertion cannot be used in a function that returns a value, so the failure is only
  // recorded.
  if (!m) ADD_FAILURE() << m.error().display();
  return std::move(m).value();
}

struct Expected {
  const char* text;
  float start, end;
};

// The assertions stop this helper at a missing list or a wrong size, before the indexing, but the
// calling test goes on.
void expect_segments(const TranscriptionResult& r, const std::vector<Expected>& want) {
  ASSERT_TRUE(r.segments.has_value());
  ASSERT_EQ(r.segments->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& s = (*r.segments)[i];
    EXPECT_EQ(s.text, want[i].text) << "segment " << i;
    // The times come from float products and, with transcribe, a subtraction of 0.25, so they are
    // compared with a tolerance.
    EXPECT_NEAR(s.start, want[i].start, 1e-5) << "segment " << i;
    EXPECT_NEAR(s.end, want[i].end, 1e-5) << "segment " << i;
  }
}

TEST(ParakeetModel, LoadsTheFixtureDirectory) {
  // Must exist before the load, since the records checked below are written during it.
  Records records;
  auto m = ParakeetModel::load(kModelDir, Quantization::Int8);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->vocab_size(), 11u);
  // The blank is the last of the eleven entries, ids 0 to 10.
  EXPECT_EQ(m->blank_idx(), 10);
  EXPECT_EQ(m->vocab()[1], " Hello");
  EXPECT_EQ(m->vocab()[2], ",");

  EXPECT_TRUE(records.has("I onnx::session: Loading int8 model: " + (kModelDir / "encoder-model.int8.onnx").string()));
  EXPECT_TRUE(records.has("I onnx::session: Model input: name=waveforms, type=tensor of float [batch_size, num_samples]"));
  EXPECT_TRUE(records.has("I onnx::session: Model input: name=input_states_1, type=tensor of float [2, batch_size, 4]"));
  EXPECT_TRUE(records.has("I onnx::session: Model output: name=encoded_lengths, type=tensor of int64 [batch_size]"));
  EXPECT_TRUE(records.has("I onnx::parakeet: Loaded vocabulary with 11 tokens, blank_idx=10"));
  EXPECT_EQ(records.warnings(), 0u);
}

TEST(ParakeetModel, RecordsStaySilentUnlessEnabled) {
  size_t seen = 0;
  // A callback is installed although the level is Off, to show that the level alone keeps it from
  // being called.
  log::configure(log::Level::Off, [&](log::Level, std::string_view, std::string_view) { ++seen; });
  auto m = ParakeetModel::load(kModelDir, Quantization::Int8);
  ASSERT_TRUE(m);
  // The callback refers to a local variable and has to be removed before the test returns.
  log::configure(log::Level::Off, {});
  EXPECT_EQ(seen, 0u);
}

TEST(ParakeetModel, QuantizationPicksFilesAndFallsBack) {
  ModelCopy copy;
  // After the two renames the copy has no int8 file left, so the same directory serves both the
  // direct load and the fallback.
  fs::rename(copy.dir / "encoder-model.int8.onnx", copy.dir / "encoder-model.onnx");
  fs::rename(copy.dir / "decoder_joint-model.int8.onnx", copy.dir / "decoder_joint-model.onnx");
  {
    // The inner scopes give each load a collector of its own, so the warning counts do not add up.
    Records records;
    auto fp32 = ParakeetModel::load(copy.path(), Quantization::FP32);
    ASSERT_TRUE(fp32) << fp32.error().display();
    EXPECT_EQ(records.warnings(), 0u);
  }
  {
    Records records;
    auto int8 = ParakeetModel::load(copy.path(), Quantization::Int8);
    ASSERT_TRUE(int8) << int8.error().display();
    // One warning for the encoder and one for the decoder-joint; the preprocessor has a single
    // file name and no fallback.
    EXPECT_EQ(records.warnings(), 2u);
    EXPECT_TRUE(records.has("W onnx::session: int8 model not found at " +
                            (copy.dir / "encoder-model.int8.onnx").string() + ", falling back to encoder-model.onnx"));
    EXPECT_TRUE(records.has("W onnx::session: int8 model not found at " +
                            (copy.dir / "decoder_joint-model.int8.onnx").string() +
                            ", falling back to decoder_joint-model.onnx"));
  }
  // FP32 never looks for the int8 files.
  auto only_int8 = ParakeetModel::load(kModelDir, Quantization::FP32);
  ASSERT_FALSE(only_int8);
  EXPECT_EQ(only_int8.error().kind(), TranscribeError::Kind::Inference);
  // The message must name the file that was looked for, in the directory that does hold the int8
  // one.
  EXPECT_NE(only_int8.error().display().find((kModelDir / "encoder-model.onnx").string()), std::string::npos)
      << only_int8.error().display();
}

TEST(ParakeetModel, TranscribeGivesTheScriptedTextAndTimes) {
  ParakeetModel model = load_fixture();
  // Twice: every transcription starts from fresh states.
  for (int round = 0; round < 2; ++round) {
    auto r = model.transcribe(tone(), {});
    ASSERT_TRUE(r) << r.error().display();
    // The first token is at frame 4: 4 * 0.08 is 0.32, less 0.25 of padding gives 0.07. The last
    // is at frame 13: 1.04 less 0.25 is 0.79, and with no token after it the end is 0.05 later, at
    // 0.84.
    EXPECT_EQ(r->text, "Hello, world. how are you?");
    // 0.08 s per frame, 0.25 s of leading silence taken off again.
    expect_segments(*r, {{" Hello", 0.07f, 0.07f},
                         {",", 0.07f, 0.23f},
                         {" world", 0.23f, 0.31f},
                         {".", 0.31f, 0.55f},
                         {" how", 0.55f, 0.71f},
                         {" are", 0.71f, 0.79f},
                         {" you", 0.79f, 0.79f},
                         {"?", 0.79f, 0.84f}});
  }
}

TEST(ParakeetModel, WordAndSentenceSegments) {
  ParakeetModel model = load_fixture();
  // The infer call adds no padding, so it is put in by hand to keep the scripted frames in reach.
  // Nothing is taken off the times either: "Hello," starts at 4 * 0.08, or 0.32, and ends at frame
  // 6, or 0.48.
  const auto padded = audio::prepend_silence(tone(), 250);
  auto words = model.infer(padded, decode::Granularity::Words);
  ASSERT_TRUE(words) << words.error().display();
  EXPECT_EQ(words->text, "Hello, world. how are you?");
  expect_segments(*words, {{"Hello,", 0.32f, 0.48f},
                           {"world.", 0.48f, 0.80f},
                           {"how", 0.80f, 0.96f},
                           {"are", 0.96f, 1.04f},
                           {"you?", 1.04f, 1.09f}});

  // The first sentence ends where " how" starts, at frame 10 or 0.80, and not at the frame of its
  // full stop.
  auto sentences = model.infer(padded, decode::Granularity::Sentences);
  ASSERT_TRUE(sentences) << sentences.error().display();
  expect_segments(*sentences, {{"Hello, world.", 0.32f, 0.80f}, {"how are you?", 0.80f, 1.09f}});
}

TEST(ParakeetModel, AudioTooShortForAFrameGivesNothing) {
  ParakeetModel model = load_fixture();
  for (size_t n : {size_t{0}, size_t{1279}}) {  // 1280 samples make the first encoder frame
    // Uses infer because transcribe would add 4000 samples of silence, enough for three frames on
    // their own.
    auto r = model.infer(tone(n), decode::Granularity::Tokens);
    ASSERT_TRUE(r) << n << ": " << r.error().display();
    EXPECT_EQ(r->text, "");
    // The list is present but empty; a missing list would mean that no segments were made at all.
    ASSERT_TRUE(r->segments.has_value());
    EXPECT_TRUE(r->segments->empty());
  }
}

TEST(ParakeetModel, BatchesDecodeEachRowAfresh) {
  ParakeetModel model = load_fixture();
  const auto padded = audio::prepend_silence(tone(), 250);
  // The shape already says two rows while the data holds one; the insert below adds the second
  // row, and only then do the two agree.
  Tensor<float> waveforms{{2, static_cast<int64_t>(padded.size())}, padded};
  waveforms.data.insert(waveforms.data.end(), padded.begin(), padded.end());
  // One length per row, in samples.
  Tensor<int64_t> lengths{{2}, {static_cast<int64_t>(padded.size()), static_cast<int64_t>(padded.size())}};
  auto batch = model.recognize_batch(waveforms, lengths);
  ASSERT_TRUE(batch) << batch.error().display();
  ASSERT_EQ(batch->size(), 2u);
  for (const auto& r : *batch) {
    // Both rows hold the same audio, so a decoder state carried over from the first would show as
    // a different second text.
    EXPECT_EQ(r.text, "Hello, world. how are you?");
    EXPECT_EQ(r.tokens.size(), 8u);
    ASSERT_EQ(r.timestamps.size(), 8u);
    // The third token is at encoder frame 6. Times here still include the padding that was put in
    // front.
    EXPECT_EQ(r.timestamps[2], 6.0f * 0.08f);
  }
}

// One file to remove and the error expected for it. The flag chooses between a full match of the
// text and a search for a path inside it.
struct MissingCase {
  const char* file;
  const char* mentions;  // a path in the runtime's message, or the exact error text
  bool exact;
};

void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.file; }

class MissingFile : public testing::TestWithParam<MissingCase> {};

TEST_P(MissingFile, FailsTheLoad) {
  const MissingCase& c = GetParam();
  ModelCopy copy;
  fs::remove(copy.dir / c.file);
  auto m = ParakeetModel::load(copy.path(), Quantization::Int8);
  ASSERT_FALSE(m);
  const std::string shown = m.error().display();
  if (c.exact) {
    EXPECT_EQ(shown, c.mentions);
    // The vocabulary is read as a plain file, so its absence is an Io error without the inference
    // prefix.
    EXPECT_EQ(m.error().kind(), TranscribeError::Kind::Io);
  } else {
    // The wording in between comes from the runtime, so only the prefix and the path are pinned
    // down.
    EXPECT_EQ(shown.rfind("inference error: ", 0), 0u) << shown;
    EXPECT_NE(shown.find((copy.dir / c.mentions).string()), std::string::npos) << shown;
  }
}

INSTANTIATE_TEST_SUITE_P(
    FourFiles, MissingFile,
    testing::Values(MissingCase{"encoder-model.int8.onnx", "encoder-model.onnx", false},  // after the fallback
                    MissingCase{"decoder_joint-model.int8.onnx", "decoder_joint-model.onnx", false},
                    MissingCase{"nemo128.onnx", "nemo128.onnx", false},
                    MissingCase{"vocab.txt", "No such file or directory (os error 2)", true}),
    [](const testing::TestParamInfo<MissingCase>& p) {
      // GoogleTest allows letters, digits and underscores in these names, so the dots and dashes
      // are replaced: "vocab.txt" becomes "vocab_txt".
      std::string name = p.param.file;
      for (char& ch : name) {
        // The cast is needed because isalnum is undefined for a negative char.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(ParakeetModel, BrokenFilesFailTheLoad) {
  ModelCopy copy;
  // The int8 file exists, so there is no fallback; the load has to fail on its content.
  ASSERT_TRUE(tindrelow::write_file(copy.dir / "decoder_joint-model.int8.onnx", "not a model\n"));
  auto broken = ParakeetModel::load(copy.path(), Quantization::Int8);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display().rfind("inference error: ", 0), 0u) << broken.error().display();

  ModelCopy no_blank;
  // An empty file can be read, so the complaint is about the blank token and not about the file.
  ASSERT_TRUE(tindrelow::write_file(no_blank.dir / "vocab.txt", ""));
  auto empty = ParakeetModel::load(no_blank.path(), Quantization::Int8);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "Missing <blk> token in vocabulary");
  EXPECT_EQ(empty.error().kind(), TranscribeError::Kind::Io);

  // The blank is present this time, so the id is the one thing wrong with the file.
  ASSERT_TRUE(tindrelow::write_file(no_blank.dir / "vocab.txt", "<blk> 0\nx 4000000000\n"));
  auto huge = ParakeetModel::load(no_blank.path(), Quantization::Int8);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().display(), "vocabulary id 4000000000 is too large (the limit is 1048575)");
}

// A model file that breaks one promise; the load succeeds and the decode reports it.
struct VariantCase {
  const char* name;
  const char* replaces;
  const char* variant;
  const char* error;
};

void PrintTo(const VariantCase& c, std::ostream* os) { *os << c.name; }

class BrokenModel : public testing::TestWithParam<VariantCase> {};

TEST_P(BrokenModel, FailsTheDecodeWithoutReadingPastTheData) {
  const VariantCase& c = GetParam();
  ModelCopy copy;
  // The target name is already in the copy, and without the overwrite option copy_file would fail
  // on it.
  fs::copy_file(kVariants / c.variant, copy.dir / c.replaces, fs::copy_options::overwrite_existing);
  auto m = ParakeetModel::load(copy.path(), Quantization::Int8);
  // The load has to succeed, or the case would not reach the check made while decoding.
  ASSERT_TRUE(m) << m.error().display();
  auto r = m->transcribe(tone(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), c.error);
  EXPECT_EQ(r.error().kind(), TranscribeError::Kind::Inference);
}

// The texts hold sizes that follow from the audio: the 15 frames come from the one second of
// tone() plus the padding, so a change to either changes the expected errors.
INSTANTIATE_TEST_SUITE_P(
    Variants, BrokenModel,
    testing::Values(
        VariantCase{"features_lens_missing", "nemo128.onnx", "preprocessor-no-features-lens.onnx",
                    "inference error: Missing output: features_lens"},
        VariantCase{"encoder_output_of_rank_2", "encoder-model.int8.onnx", "encoder-rank2.onnx",
                    "inference error: encoder outputs have the shape [1, 45], not [batch, values per frame, frames]"},
        VariantCase{"encoded_length_past_the_frames", "encoder-model.int8.onnx", "encoder-overlong.onnx",
                    "inference error: encoded length 18 does not fit the 15 encoder frames"},
        VariantCase{"output_state_of_rank_2", "decoder_joint-model.int8.onnx", "decoder-state-rank2.onnx",
                    "inference error: ShapeError/IncompatibleShape: output_states_1 has the shape [2, 4], not three "
                    "dimensions"},
        VariantCase{"state_without_fixed_sizes", "decoder_joint-model.int8.onnx", "decoder-dynamic-state.onnx",
                    "inference error: input_states_1 is declared with the shape [-1, -1, -1]; a decoder state needs "
                    "three dimensions with fixed first and third sizes"},
        VariantCase{"second_state_missing", "decoder_joint-model.int8.onnx", "decoder-no-state2.onnx",
                    "inference error: Missing input: input_states_2"},
        VariantCase{"logits_of_another_type", "decoder_joint-model.int8.onnx", "decoder-double-logits.onnx",
                    "inference error: output outputs holds double values, not float"}),
    [](const testing::TestParamInfo<VariantCase>& p) { return std::string(p.param.name); });

}  // namespace
