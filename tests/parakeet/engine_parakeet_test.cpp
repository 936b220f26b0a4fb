// The Parakeet variant of engine::Engine on the generated fixture models, through the real ONNX
// Runtime: the scripted decoder-joint emits " Hello" "," " world" "." " how" " are" " you" "?".
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "engine/engine.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using engine::Engine;
using testing_support::TempDir;

namespace {

// Loads the engine from the fixture directory, or from a changed copy of it, and checks the text
// or the error string that comes back from transcribe. Load failures carry a "load parakeet: "
// prefix, while decode failures come through with the model's own text. Tests that change a file
// work on a copy, so the shared fixtures stay as generated.
const fs::path kFixtures = fs::path(TINDRELOW_BINARY_DIR) / "fixtures" / "onnx";
const fs::path kModelDir = kFixtures / "parakeet";

std::vector<float> tone(size_t n) {
  std::vector<float> s(n);
  // At 16000 samples per second, 0.1728 radians per sample is a tone of about 440 Hz.
  for (size_t i = 0; i < n; ++i) s[i] = 0.3f * std::sin(0.1728f * static_cast<float>(i));
  return s;
}

// A private copy of the model files for one test. The directory member is created before the
// constructor body copies into it, and the copy takes the top level only.
struct ModelCopy {
  TempDir dir;
  ModelCopy() {
    for (const auto& e : fs::directory_iterator(kModelDir)) fs::copy_file(e.path(), dir / e.path().filename().string());
  }
};

TEST(ParakeetEngine, TranscribesToTheScriptedTextWhateverTheLanguage) {
  auto engine = Engine::load_parakeet(kModelDir);
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ(engine->kind(), Engine::Kind::Parakeet);
  // One engine serves all four languages in turn, so this also checks that a transcription leaves
  // nothing behind for the next.
  for (const char* language : {"en", "de", "ja", "auto"}) {
    auto text = engine->transcribe(tone(16000), language);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "Hello, world. how are you?") << language;
  }
}

TEST(ParakeetEngine, MinimumLength) {
  auto engine = Engine::load_parakeet(kModelDir);
  ASSERT_TRUE(engine) << engine.error();
  // One sample under the limit of 1600; the refusal is an error and not an empty text.
  auto short_one = engine->transcribe(tone(1599), "en");
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error(), "utterance too short");
  // 0.1 s is decoded: with the padding it reaches encoder frame 3, before the first scripted token.
  auto shortest = engine->transcribe(tone(1600), "en");
  ASSERT_TRUE(shortest) << shortest.error();
  // No token is a success with an empty text, unlike the refusal above.
  EXPECT_EQ(*shortest, "");
}

TEST(ParakeetEngine, BracketedTokensAreStripped) {
  ModelCopy copy;
  // The first scripted token becomes a non-speech mark.
  auto vocab = tindrelow::read_file(copy.dir / "vocab.txt");
  ASSERT_TRUE(vocab);
  std::string text = *vocab;
  // A vocabulary line is the piece, a space and its id. The file marks a word start with U+2581,
  // which the transcript shows as a space.
  const std::string hello = "\xE2\x96\x81Hello 1\n";
  // Without a match the replace below would throw on the position npos.
  ASSERT_NE(text.find(hello), std::string::npos);
  // The id stays 1, so the scripted decoder still emits this entry in the place of the old word.
  text.replace(text.find(hello), hello.size(), "\xE2\x96\x81[music] 1\n");
  ASSERT_TRUE(tindrelow::write_file(copy.dir / "vocab.txt", text));

  auto engine = Engine::load_parakeet(copy.dir.path());
  ASSERT_TRUE(engine) << engine.error();
  auto out = engine->transcribe(tone(16000), "en");
  ASSERT_TRUE(out) << out.error();
  // The mark goes together with its leading space, so the text now begins with the comma.
  EXPECT_EQ(*out, ", world. how are you?");
}

TEST(ParakeetEngine, LoadErrorsNameTheEngine) {
  ModelCopy copy;
  ASSERT_TRUE(tindrelow::write_file(copy.dir / "vocab.txt", "nothing\n"));
  auto no_blank = Engine::load_parakeet(copy.dir.path());
  ASSERT_FALSE(no_blank);
  EXPECT_EQ(no_blank.error(), "load parakeet: Missing <blk> token in vocabulary");

  // The vocabulary is still broken here, yet the error changes to one about a model: the model
  // files are opened before the vocabulary is read.
  fs::remove(copy.dir / "nemo128.onnx");
  auto missing = Engine::load_parakeet(copy.dir.path());
  ASSERT_FALSE(missing);
  // Searching backwards from position 0 can match only at the start, so this compares the prefix
  // and leaves the rest of the message open.
  EXPECT_EQ(missing.error().rfind("load parakeet: inference error: ", 0), 0u) << missing.error();
}

TEST(ParakeetEngine, DecodeErrorsComeBackAsTheirText) {
  ModelCopy copy;
  fs::copy_file(kFixtures / "parakeet-variants" / "encoder-overlong.onnx", copy.dir / "encoder-model.int8.onnx",
                fs::copy_options::overwrite_existing);
  auto engine = Engine::load_parakeet(copy.dir.path());
  // The faulty encoder loads without complaint; the length it reports is checked during decoding.
  ASSERT_TRUE(engine) << engine.error();
  for (int i = 0; i < 2; ++i) {  // and again: the engine is not left in a broken state
    auto r = engine->transcribe(tone(16000), "en");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "inference error: encoded length 18 does not fit the 15 encoder frames");
  }
}

}  // namespace
