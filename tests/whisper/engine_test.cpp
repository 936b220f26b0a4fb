// The engine type and the whisper engine: transcription end to end with the tiny generated
// model, load errors, the length floor, and the rules of a decode as tables.
#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "engine/engine.hpp"
#include "engine/machine.hpp"
#include "engine/whisper_decode.hpp"
#include "stt/nonspeech.hpp"
#include "support/temp_dir.hpp"
#include "whisper/speech_clip.hpp"

namespace {

namespace fs = std::filesystem;
using engine::Engine;

// Checks the engine through its public calls, comparing results and error texts exactly. The
// WhisperEngine tests share one engine, loaded once from the tiny model after the process has been
// confined to two CPUs, so each must leave it usable for the next. The remaining tests build their
// own engine, feed the decode rules and text cleanup from tables, or put a callback in the model's
// place. Where the shape of the machine matters, it is passed in as readings or as a made-up sysfs
// tree with a CPU set.
const fs::path kFixtures = fs::path(TINDRELOW_BINARY_DIR) / "fixtures/whisper";
constexpr const char* kLoadFailed = "load model: Failed to create a new whisper context.";

// The tiny model's words are built from these letters (and spaces).
bool made_of_fixture_words(const std::string& text) {
  // Empty text passes too, since there is no character outside the set to find.
  return text.find_first_not_of(" abdefgiklmnoprstuvz") == std::string::npos;
}

// Confines this process to two CPUs, as a user's taskset would: the engine then sizes its
// workers for two cores. (Spinning a worker per core of a shared, busy machine makes the tiny
// model's decode take minutes.)
void use_two_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  // Takes the two lowest CPUs already allowed rather than 0 and 1, which may be outside the
  // current mask: from {4, 5, 6} it picks 4 and 5.
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &two);
      ++n;
    }
  }
  // Pid 0 means the calling thread. Threads started later inherit its mask, so this has to run
  // before the engine starts workers.
  ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
  // Holds even if both CPUs are threads of one core, because a physical count of 1 is raised to 2.
  EXPECT_EQ(engine::whisper_thread_count(engine::read_machine()), 2);
}

class WhisperEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    use_two_cpus();
    auto loaded = Engine::load_whisper(kFixtures / "tiny.bin");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    engine_ = new Engine(std::move(loaded).value());
  }
  static void TearDownTestSuite() {
    // Clearing the pointer after the delete lets the suite be set up again when tests are repeated
    // in one process.
    delete engine_;
    engine_ = nullptr;
  }
  static Engine* engine_;
};
Engine* WhisperEngine::engine_ = nullptr;

TEST_F(WhisperEngine, TranscribesSpeechEndToEnd) {
  EXPECT_EQ(engine_->kind(), Engine::Kind::Whisper);
  // One second of speech at 16 kHz.
  const std::vector<float> speech = testing_support::speech_samples(16000);
  for (const std::string language : {"en", "auto", "de"}) {
    SCOPED_TRACE(language);
    auto text = engine_->transcribe(speech, language);
    ASSERT_TRUE(text.ok()) << text.error();
    // Meaningless words, but whisper's leading space is trimmed and nothing else slips in.
    EXPECT_TRUE(made_of_fixture_words(*text)) << *text;
    EXPECT_FALSE(text->starts_with(' ') || text->ends_with(' ')) << *text;
  }
}

// The floor is 1600 samples, 16000 / 10, and is inclusive: 1599 is refused and 1600 is
// transcribed. The buffer holds exactly 1600 because first(n) must not ask for more than the span
// has.
TEST_F(WhisperEngine, RefusesUtterancesUnderATenthOfASecond) {
  const std::vector<float> speech = testing_support::speech_samples(1600);
  for (size_t n : {size_t{0}, size_t{1}, size_t{1599}}) {
    auto r = engine_->transcribe(std::span(speech).first(n), "en");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "utterance too short");
  }
  auto r = engine_->transcribe(speech, "en");
  EXPECT_TRUE(r.ok()) << r.error();
}

TEST_F(WhisperEngine, LanguagesWhisperCannotTakeAreErrorsAndTheEngineStaysUsable) {
  const std::vector<float> speech = testing_support::speech_samples(16000);
  // The explicit length 5 keeps the embedded NUL and what follows. Built from the bare literal,
  // the string would end at the NUL and become the valid code "en".
  auto nul = engine_->transcribe(speech, std::string("en\0de", 5));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), "bad language code");
  auto unknown = engine_->transcribe(speech, "xx");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "whisper does not know the language \"xx\"");
  EXPECT_TRUE(engine_->transcribe(speech, "en").ok());
}

TEST(WhisperLoad, UnreadableAndDamagedModelsFailWithTheLoadError) {
  testing_support::TempDir tmp;
  // The first path is never created and the second is a directory, so both fail before any model
  // content matters.
  std::vector<fs::path> bad = {tmp / "missing.bin", tmp.path()};
  for (const auto& entry : fs::directory_iterator(kFixtures / "broken")) bad.push_back(entry.path());
  // Two entries were added by hand, so this demands at least nine damaged files and keeps an empty
  // fixture folder from passing unnoticed.
  ASSERT_GT(bad.size(), 10u);
  for (const auto& path : bad) {
    SCOPED_TRACE(path.string());
    auto r = Engine::load_whisper(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kLoadFailed);
  }
}

TEST(WhisperLoad, PathThatIsNotUtf8IsRefusedBeforeOpening) {
  testing_support::TempDir tmp;
  const fs::path odd = tmp / "model-\xff.bin";
  // The content is a good model, so only the 0xff byte in the name, which valid UTF-8 never
  // contains, can cause the refusal.
  fs::copy_file(kFixtures / "tiny.bin", odd);
  auto r = Engine::load_whisper(odd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "bad model path");
}

TEST(WhisperDecodeRules, AudioContext) {
  // Results run from 448 to 1500 frames and are multiples of 64 below the cap, such as 512 for 7
  // seconds. Thirty seconds fill all 1500, or 50 a second, so 7 seconds would need only 350 and
  // get headroom. The largest size_t checks that huge lengths reach the cap instead of
  // overflowing.
  const struct {
    size_t samples;
    int frames;
  } cases[] = {
      {0, 448},           {1600, 448},       {16000 * 7, 512},  {16000 * 10, 640},
      {16000 * 26, 1472}, {16000 * 27, 1500}, {16000 * 30, 1500}, {std::numeric_limits<size_t>::max(), 1500},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::whisper::audio_context(c.samples), c.frames) << c.samples;
}

TEST(WhisperDecodeRules, ThreadCountFromTheMachine) {
  using R = engine::MachineReadings;
  // Readings are listed as performance cores, physical cores, logical processors, and the first
  // usable one decides.
  const struct {
    R machine;
    int threads;
  } cases[] = {
      {R{4, 8, 16}, 4},                        // performance cores first
      {R{0, 6, 12}, 6},                        // none reported: physical cores
      {R{std::nullopt, 1, std::nullopt}, 2},   // never fewer than 2
      {R{std::nullopt, std::nullopt, 8}, 4},   // logical processors, halved when even and >= 4
      {R{std::nullopt, std::nullopt, 6}, 3},
      {R{std::nullopt, std::nullopt, 3}, 3},   // odd: not halved
      {R{std::nullopt, std::nullopt, 2}, 2},
      {R{std::nullopt, std::nullopt, 1}, 2},
      {R{std::nullopt, std::nullopt, std::nullopt}, 2},  // unknown counts as 4
  };
  for (const auto& c : cases) EXPECT_EQ(engine::whisper_thread_count(c.machine), c.threads);
}

// A sysfs tree with `cpus` logical CPUs, two threads per core; the first `hybrid_p_threads`
// of them listed as performance CPUs when that is not zero.
void fake_sysfs(const fs::path& root, int cpus, int hybrid_p_threads) {
  auto put = [](const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(tindrelow::write_file(file, text + "\n").ok());
  };
  // Kernel-style range with an inclusive end: 16 CPUs give "0-15".
  put(root / "devices/system/cpu/online", "0-" + std::to_string(cpus - 1));
  for (int cpu = 0; cpu < cpus; ++cpu) {
    const fs::path topo = root / "devices/system/cpu" / ("cpu" + std::to_string(cpu)) / "topology";
    put(topo / "physical_package_id", "0");
    // Neighbouring CPUs share a core: 0 and 1 are core 0, 14 and 15 are core 7.
    put(topo / "core_id", std::to_string(cpu / 2));
  }
  // With zero the file is not written at all, which is how a machine without separate performance
  // cores is represented.
  if (hybrid_p_threads > 0) put(root / "devices/cpu_core/cpus", "0-" + std::to_string(hybrid_p_threads - 1));
}

TEST(WhisperDecodeRules, MachineReadingsFromSysfs) {
  testing_support::TempDir hybrid, plain, empty;
  fake_sysfs(hybrid.path(), 16, 8);  // 4 performance cores with two threads each, 4 others
  fake_sysfs(plain.path(), 8, 0);
  std::set<int> all16;
  for (int c = 0; c < 16; ++c) all16.insert(c);

  const auto h = engine::read_machine(hybrid.path(), all16);
  EXPECT_EQ(h.performance_cores, 4);
  EXPECT_EQ(h.physical_cores, 8);
  EXPECT_EQ(h.logical_processors, 16u);
  // Confined to CPUs 0-3 and 12: two performance cores, three cores in all.
  const auto pinned = engine::read_machine(hybrid.path(), {0, 1, 2, 3, 12});
  // CPUs 0-1 are core 0, 2-3 core 1 and 12 core 6. Cores are counted once however many of their
  // threads are allowed, while the logical count takes all five CPUs.
  EXPECT_EQ(pinned.performance_cores, 2);
  EXPECT_EQ(pinned.physical_cores, 3);
  EXPECT_EQ(pinned.logical_processors, 5u);
  // Confined to the other cores only: no performance core to count.
  EXPECT_EQ(engine::read_machine(hybrid.path(), {12, 14}).performance_cores, std::nullopt);

  // An empty CPU set means no restriction: all 8 CPUs count, giving 4 cores.
  const auto p = engine::read_machine(plain.path(), {});
  EXPECT_EQ(p.performance_cores, std::nullopt);
  EXPECT_EQ(p.physical_cores, 4);
  // Without sysfs files the logical count still comes from the size of the set. Three is odd, so
  // it is not halved.
  const auto e = engine::read_machine(empty.path(), {0, 1, 2});
  EXPECT_EQ(e.performance_cores, std::nullopt);
  EXPECT_EQ(e.physical_cores, std::nullopt);
  EXPECT_EQ(e.logical_processors, 3u);
  EXPECT_EQ(engine::whisper_thread_count(e), 3);
}

TEST(WhisperDecodeRules, FullTranscriptionErrorTexts) {
  EXPECT_EQ(engine::whisper::full_error_text(-1), "Failed to calculate the spectrogram for some reason.");
  EXPECT_EQ(engine::whisper::full_error_text(7), "Failed to run the encoder.");
  EXPECT_EQ(engine::whisper::full_error_text(8), "Failed to run the decoder.");
  EXPECT_EQ(engine::whisper::full_error_text(-6), "Generic whisper error. Varies depending on the function. Error code: -6");
}

TEST(WhisperDecodeRules, SegmentsAreJoinedWithoutTheUnreadableOnes) {
  // A null or invalid UTF-8 segment is dropped whole, including its readable " broken". The
  // leading space survives joining.
  const char* texts[] = {" Hello", "\xff\xfe broken", nullptr, " world", " caf\xc3\xa9"};
  EXPECT_EQ(engine::whisper::join_segment_texts(texts), " Hello world caf\xc3\xa9");
}

TEST(StripNonspeech, Cases) {
  // Either closer ends either opener, nested groups go together, and an unclosed group swallows
  // the rest. Stray closers and braces stay, and runs of whitespace shrink to one space.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Hello [noise] world", "Hello world"},
      {"(music) hi", "hi"},
      {"a) b", "a) b"},
      {"x (unclosed y", "x"},
      {"a (b] c", "a c"},
      {"  a\nb  ", "a b"},
      {"[[x] y] z", "z"},
      {"{x} y", "{x} y"},
      {"", ""},
      {"[BLANK_AUDIO]", ""},
      {"caf\xc3\xa9\xe3\x80\x80(\xe9\x9f\xb3\xe6\xa5\xbd)\xc2\xa0ok", "caf\xc3\xa9 ok"},  // U+3000, U+00A0
      {"bad \xff byte", "bad \xff byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(stt::strip_nonspeech(c.in), c.out) << c.in;
}

TEST(ScriptedEngine, GoesThroughTheSameFloorAndCleanup) {
  int calls = 0;
  std::string seen_language;
  size_t seen_samples = 0;
  // The callback captures the counters by reference, so they are declared before the engine and
  // outlive it.
  Engine e = Engine::scripted(Engine::Kind::Parakeet, [&](std::span<const float> s, const std::string& lang)
                                                          -> tindrelow::Result<std::string> {
    ++calls;
    seen_samples = s.size();
    seen_language = lang;
    // The brackets would vanish if cleanup were also applied to errors.
    if (lang == "fail") return tindrelow::err("model broke [badly]");
    return std::string("  [laughs] so (coughs) it goes  ");
  });
  EXPECT_EQ(e.kind(), Engine::Kind::Parakeet);
  std::vector<float> audio(1600, 0.0f);

  EXPECT_EQ(e.transcribe(std::span(audio).first(1599), "en").error(), "utterance too short");
  // The floor is checked before the callback, so a short clip never reaches the model.
  EXPECT_EQ(calls, 0);

  auto ok = e.transcribe(audio, "de");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "so it goes");
  EXPECT_EQ(seen_samples, 1600u);
  EXPECT_EQ(seen_language, "de");

  auto failed = e.transcribe(audio, "fail");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "model broke [badly]");  // errors pass unchanged
}

TEST(GroqLoad, BlankKeyIsRefusedAndOtherKeysAreKept) {
  // The last key is U+3000, an ideographic space, so blankness covers more than ASCII whitespace.
  for (const std::string key : {"", "   ", "\t\n", "\xe3\x80\x80"}) {
    auto r = Engine::load_groq(key, "", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the cloud engine needs an API key \xe2\x80\x94 enter it in Settings");
  }
  auto r = Engine::load_groq("  sk-key  ", "", "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->kind(), Engine::Kind::Groq);
}

}  // namespace
