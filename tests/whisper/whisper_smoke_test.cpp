// whisper.cpp itself, through its C API: the generated tiny model loads and decodes, and the
// damaged models are refused by the loader without bringing the process down.
#include <gtest/gtest.h>
#include <whisper.h>

#include <filesystem>
#include <string>

#include "whisper/speech_clip.hpp"

namespace {

// Exercises the whisper.cpp C API directly, without the engine on top, so a failure here points at
// the library or the generated models. One test takes the tiny model through load, state, decode
// and release; the other expects a null context for each damaged file.
const std::filesystem::path kFixtures = std::filesystem::path(TINDRELOW_BINARY_DIR) / "fixtures/whisper";

whisper_context_params cpu_only() {
  whisper_context_params p = whisper_context_default_params();
  p.use_gpu = false;
  p.flash_attn = false;
  return p;
}

TEST(WhisperSmoke, TinyModelRunsAFullGreedyTranscription) {
  // This call loads the model without a decoding state, so the state is created separately below.
  whisper_context* ctx = whisper_init_from_file_with_params_no_state((kFixtures / "tiny.bin").c_str(), cpu_only());
  ASSERT_NE(ctx, nullptr);
  // whisper.cpp treats a vocabulary of at least 51865 entries as multilingual, which the check
  // below relies on.
  EXPECT_EQ(whisper_model_n_vocab(ctx), 51865);
  EXPECT_EQ(whisper_model_n_audio_ctx(ctx), 1500);
  EXPECT_TRUE(whisper_is_multilingual(ctx));

  whisper_state* state = whisper_init_state(ctx);
  ASSERT_NE(state, nullptr);
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.language = "en";
  params.print_progress = false;
  params.print_timestamps = false;
  params.n_threads = 2;
  // Shortens the encoder window from 1500 frames to 448; one second of audio fills only 50.
  params.audio_ctx = 448;
  const std::vector<float> second = testing_support::speech_samples(16000);
  ASSERT_EQ(whisper_full_with_state(ctx, state, params, second.data(), static_cast<int>(second.size())), 0);

  // Random weights give meaningless text, but it is made of the generated vocabulary's words.
  const int segments = whisper_full_n_segments_from_state(state);
  ASSERT_GE(segments, 1);
  std::string text;
  for (int i = 0; i < segments; ++i) {
    EXPECT_GT(whisper_full_n_tokens_from_state(state, i), 0);
    // The returned text belongs to the state, so it is copied before the state is freed.
    text += whisper_full_get_segment_text_from_state(state, i);
  }
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_not_of(" abdefgiklmnoprstuvz"), std::string::npos) << text;

  whisper_free_state(state);
  whisper_free(ctx);
}

TEST(WhisperSmoke, DamagedModelsAreRefused) {
  const auto dir = kFixtures / "broken";
  // A known file must exist, or an empty folder would pass the loop without testing anything.
  ASSERT_TRUE(std::filesystem::exists(dir / "dims-five.bin"));
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().filename().string());
    whisper_context* ctx = whisper_init_from_file_with_params_no_state(entry.path().c_str(), cpu_only());
    EXPECT_EQ(ctx, nullptr);
    // Releases a context that was wrongly accepted, so the loop can go on to the remaining files.
    if (ctx != nullptr) whisper_free(ctx);
  }
}

}  // namespace
