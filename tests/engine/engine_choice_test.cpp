#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "lib/engine_choice.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using config::Settings;
using lib::CpuReadings;
using lib::MachineInfo;
using testing_support::TempDir;

namespace {

// Readings of a processor with AVX-512 VNNI whose register state the OS saves.
constexpr CpuReadings kVnni{.max_leaf = 0x16, .leaf1_ecx = 1u << 27, .leaf7_ecx = 1u << 11, .xcr0 = 0xE7};
constexpr CpuReadings kNoVnni{.max_leaf = 0x16, .leaf1_ecx = 1u << 27, .leaf7_ecx = 0, .xcr0 = 0x07};

const MachineInfo kSlow{4, kNoVnni};
const MachineInfo kFast{8, kNoVnni};

// Short names for the model files a case puts on disk.
void put_models(const fs::path& data_dir, const std::vector<std::string>& which) {
  const fs::path models = data_dir / "models";
  ASSERT_TRUE(tindrelow::create_dirs(models));
  for (const auto& w : which) {
    if (w == "parakeet") {
      ASSERT_TRUE(tindrelow::create_dirs(models / "parakeet-tdt-0.6b-v3-int8"));
      ASSERT_TRUE(tindrelow::write_file(models / "parakeet-tdt-0.6b-v3-int8" / "config.json", "{}"));
    } else {
      ASSERT_TRUE(tindrelow::write_file(models / ("ggml-" + w + ".bin"), "lmgg"));
    }
  }
}

struct Case {
  std::string engine, language;
  std::vector<std::string> files;  // "tiny.en", "base.en", "small-q5_1", "base", "parakeet"
  std::string key;
  bool slow;
  std::string expected;
  bool fast_setting = false;
  bool accurate = false;
};

}  // namespace

TEST(EffectiveEngine, DecisionTable) {
  const std::vector<Case> cases = {
      // "auto" with a language the Parakeet model does not serve never picks it
      {"auto", "auto", {}, "gsk_key", false, "groq"},
      {"auto", "auto", {"parakeet"}, "", false, "whisper"},
      {"auto", "ja", {"parakeet", "base"}, "", false, "whisper"},
      {"auto", "EN", {"parakeet"}, "", false, "whisper"},  // codes compare exactly
      // "parakeet" routes languages it cannot serve
      {"parakeet", "ja", {}, "gsk_key", false, "groq"},
      {"parakeet", "ja", {"parakeet"}, "", false, "whisper"},
      {"parakeet", "ja", {}, " \n\t", false, "whisper"},  // a blank key is no key
      {"parakeet", "auto", {}, "", false, "parakeet"},
      {"parakeet", "fr", {}, "gsk_key", true, "parakeet"},
      // another Parakeet language: Parakeet file, whisper file, key, else Parakeet
      {"auto", "de", {}, "", false, "parakeet"},
      {"auto", "de", {"base"}, "", false, "whisper"},
      {"auto", "de", {"base", "parakeet"}, "", false, "parakeet"},
      {"auto", "de", {"small-q5_1"}, "", false, "parakeet"},  // not the file for accuracy off
      {"auto", "de", {"small-q5_1"}, "", false, "whisper", false, true},
      {"auto", "fr", {}, "gsk_key", false, "groq"},
      {"auto", "fr", {"base"}, "gsk_key", false, "whisper"},
      // English on a slow machine prefers the tiny whisper file
      {"auto", "en", {}, "", true, "whisper"},
      {"auto", "en", {"parakeet"}, "", true, "parakeet"},
      {"auto", "en", {"tiny.en", "parakeet"}, "", true, "whisper"},
      {"auto", "en", {"base.en", "parakeet"}, "", true, "parakeet"},  // the slow machine wants tiny
      {"auto", "en", {}, "gsk_key", true, "groq"},
      // English on a machine that is not slow prefers Parakeet
      {"auto", "en", {"parakeet", "tiny.en", "base.en"}, "", false, "parakeet"},
      {"auto", "en", {"base.en"}, "", false, "whisper"},
      {"auto", "en", {"tiny.en"}, "", false, "parakeet"},
      {"auto", "en", {"tiny.en"}, "", false, "whisper", true},
      // explicit choices
      {"groq", "en", {"parakeet", "base.en"}, "", false, "groq"},
      {"whisper", "ja", {}, "gsk_key", true, "whisper"},
      {"", "en", {"parakeet"}, "gsk_key", false, ""},
      {"Parakeet", "en", {}, "", false, "Parakeet"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    put_models(dir.path(), c.files);
    Settings s;
    s.engine = c.engine;
    s.language = c.language;
    s.groq_api_key = c.key;
    s.whisper_fast = c.fast_setting;
    s.whisper_accuracy = c.accurate;
    std::string files;
    for (const auto& f : c.files) files += f + " ";
    EXPECT_EQ(lib::effective_engine(s, dir.path(), c.slow ? kSlow : kFast), c.expected)
        << c.engine << "/" << c.language << " files [" << files << "] key '" << c.key << "' slow " << c.slow;
  }
}

TEST(EffectiveEngine, SlowMachine) {
  struct M {
    std::optional<size_t> parallelism;
    CpuReadings cpu;
    bool slow;
  };
  CpuReadings no_osxsave = kVnni;
  no_osxsave.leaf1_ecx = 0;
  no_osxsave.xcr0.reset();
  CpuReadings avx512_state_off = kVnni;
  avx512_state_off.xcr0 = 0x07;  // the OS saves SSE/AVX but not the AVX-512 registers
  CpuReadings old_cpu = kVnni;
  old_cpu.max_leaf = 6;  // leaf 7 is not there to read
  const std::vector<M> cases = {
      {4, kVnni, false},          {4, kNoVnni, true},       {1, kNoVnni, true},
      {5, kNoVnni, false},        {64, kNoVnni, false},     {std::nullopt, kNoVnni, false},
      {4, no_osxsave, true},      {4, avx512_state_off, true}, {4, old_cpu, true},
  };
  for (const auto& m : cases) {
    EXPECT_EQ(lib::is_slow({m.parallelism, m.cpu}), m.slow)
        << (m.parallelism ? std::to_string(*m.parallelism) : "unknown") << " leaf7 " << m.cpu.leaf7_ecx;
  }
}

TEST(EffectiveEngine, WhisperFastAndPaths) {
  Settings s;  // engine "auto", language "en"
  EXPECT_TRUE(lib::effective_whisper_fast(s, kSlow));
  EXPECT_FALSE(lib::effective_whisper_fast(s, kFast));
  s.engine = "whisper";
  EXPECT_FALSE(lib::effective_whisper_fast(s, kSlow));
  s.whisper_fast = true;
  EXPECT_TRUE(lib::effective_whisper_fast(s, kFast));
  s = Settings{};
  s.language = "de";
  EXPECT_FALSE(lib::effective_whisper_fast(s, kSlow));

  const fs::path d = "/data";
  EXPECT_EQ(lib::whisper_path(d, "en", true, true), "/data/models/ggml-tiny.en.bin");
  EXPECT_EQ(lib::whisper_path(d, "en", false, true), "/data/models/ggml-base.en.bin");  // accuracy: not for English
  EXPECT_EQ(lib::whisper_path(d, "de", true, false), "/data/models/ggml-base.bin");     // fast: English only
  EXPECT_EQ(lib::whisper_path(d, "de", false, true), "/data/models/ggml-small-q5_1.bin");
  EXPECT_EQ(lib::whisper_path(d, "auto", false, true), "/data/models/ggml-small-q5_1.bin");
}

TEST(EffectiveEngine, ModelPresentFollowsLinksAndNeedsTheMarker) {
  TempDir dir;
  const fs::path models = dir / "models";
  ASSERT_TRUE(tindrelow::create_dirs(models / "parakeet-tdt-0.6b-v3-int8"));
  // A Parakeet folder without config.json does not count; any engine name but "whisper" is Parakeet.
  EXPECT_FALSE(lib::model_present(dir.path(), "parakeet", "en", false, false));
  ASSERT_TRUE(tindrelow::write_file(models / "parakeet-tdt-0.6b-v3-int8" / "config.json", "{}"));
  EXPECT_TRUE(lib::model_present(dir.path(), "parakeet", "en", false, false));
  EXPECT_TRUE(lib::model_present(dir.path(), "", "en", false, false));
  EXPECT_TRUE(lib::model_present(dir.path(), "groq", "en", false, false));

  fs::create_symlink(dir / "nowhere", models / "ggml-base.en.bin");
  EXPECT_FALSE(lib::model_present(dir.path(), "whisper", "en", false, false));  // dangling link
  ASSERT_TRUE(tindrelow::write_file(dir / "real.bin", "lmgg"));
  fs::create_symlink(dir / "real.bin", models / "ggml-base.bin");
  EXPECT_TRUE(lib::model_present(dir.path(), "whisper", "de", false, false));
}

TEST(EffectiveEngine, ReadinessAndTheInstalledMachine) {
  TempDir dir;
  put_models(dir.path(), {"tiny.en"});
  Settings s;
  s.engine = "groq";
  s.groq_api_key = "  ";
  EXPECT_EQ(lib::effective_engine(s, dir.path(), kFast), "groq");
  EXPECT_FALSE(lib::engine_ready_with(s, dir.path(), "groq", kFast));
  s.groq_api_key = " gsk_x ";
  EXPECT_TRUE(lib::engine_ready_with(s, dir.path(), "groq", kFast));

  // "auto" English on a slow machine looks for the tiny file, which is there.
  s = Settings{};
  EXPECT_TRUE(lib::engine_ready_with(s, dir.path(), "whisper", kSlow));
  EXPECT_FALSE(lib::engine_ready_with(s, dir.path(), "whisper", kFast));

  lib::set_machine_probe([] { return kSlow; });
  EXPECT_EQ(lib::effective_engine(s, dir.path()), "whisper");
  lib::set_machine_probe([] { return kFast; });
  EXPECT_EQ(lib::effective_engine(s, dir.path()), "parakeet");
  lib::set_machine_probe({});
  EXPECT_TRUE(lib::current_machine().parallelism.has_value());
}
