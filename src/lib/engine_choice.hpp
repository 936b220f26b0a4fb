#pragma once
// Which speech engine actually runs: the user's choice, the dictation language, the model files
// on disk, the speed of the machine and whether a cloud key is set decide it. Everything here
// only reads; nothing loads a model.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"

namespace lib {

// --- model files ---------------------------------------------------------------

inline constexpr const char* kModelsDir = "models";
inline constexpr const char* kWhisperTinyEn = "ggml-tiny.en.bin";
inline constexpr const char* kWhisperBaseEn = "ggml-base.en.bin";
inline constexpr const char* kWhisperSmall = "ggml-small-q5_1.bin";
inline constexpr const char* kWhisperBase = "ggml-base.bin";
inline constexpr const char* kParakeetDir = "parakeet-tdt-0.6b-v3-int8";
// The file whose presence makes the Parakeet model count as downloaded.
inline constexpr const char* kParakeetMarker = "config.json";

// The 25 languages the Parakeet model serves, as two lower-case letters ("auto" is not one).
inline constexpr std::array<std::string_view, 25> kParakeetLanguages = {
    "en", "bg", "hr", "cs", "da", "nl", "et", "fi", "fr", "de", "el", "hu", "it",
    "lv", "lt", "mt", "pl", "pt", "ro", "ru", "sk", "sl", "es", "sv", "uk"};

bool is_parakeet_language(std::string_view language);

std::filesystem::path models_dir(const std::filesystem::path& data_dir);
std::filesystem::path parakeet_dir(const std::filesystem::path& data_dir);

// The whisper file name for a language: English picks by `fast`, every other language (also
// "auto") by `accurate`.
std::string whisper_file_name(std::string_view language, bool fast, bool accurate);
std::filesystem::path whisper_path(const std::filesystem::path& data_dir, std::string_view language, bool fast,
                                   bool accurate);

// "whisper": the whisper file exists; every other name: the Parakeet model's marker file exists.
// Exists means the file system gives metadata for the path (links followed); errors count as absent.
bool model_present(const std::filesystem::path& data_dir, std::string_view engine, std::string_view language,
                   bool fast, bool accurate);

// --- the machine ---------------------------------------------------------------

// Raw x86 readings for the AVX-512 VNNI test: CPUID leaf 0 EAX (highest standard leaf), leaf 1
// ECX, leaf 7 sub-leaf 0 ECX, and XGETBV(0) when the OS has enabled XSAVE.
struct CpuReadings {
  uint32_t max_leaf = 0;
  uint32_t leaf1_ecx = 0;
  uint32_t leaf7_ecx = 0;
  std::optional<uint64_t> xcr0;
};

struct MachineInfo {
  std::optional<size_t> parallelism;  // processors available to this process; nullopt when unknown
  CpuReadings cpu;
};

// VNNI counts only when the processor lists it and the OS saves the AVX-512 register state
// (opmask, upper ZMM halves, ZMM16-31 and the SSE/AVX state below them).
bool offers_avx512_vnni(const CpuReadings& cpu);

// Slow: fewer than 5 available processors and no AVX-512 VNNI. An unknown parallelism is not slow.
bool is_slow(const MachineInfo& machine);

// This machine: the CPUID readings are taken once, the parallelism afresh on every call.
MachineInfo read_machine();

// The machine that the setting-level helpers below consult; tests install a fixed one.
// An empty function restores the real machine.
void set_machine_probe(std::function<MachineInfo()> probe);
MachineInfo current_machine();

// --- the choice ----------------------------------------------------------------

// The key, trimmed of Unicode white space, is not empty.
bool cloud_key_set(const config::Settings& settings);

// `whisper_fast`, or the automatic choice of the tiny English model on a slow machine.
bool effective_whisper_fast(const config::Settings& settings, const MachineInfo& machine);
bool effective_whisper_fast(const config::Settings& settings);

// "whisper", "parakeet" or "groq", or the `engine` setting unchanged when it is none of the
// words the choice knows. File tests are made lazily, in the order of preference.
std::string effective_engine(const config::Settings& settings, const std::filesystem::path& data_dir,
                             const MachineInfo& machine);
std::string effective_engine(const config::Settings& settings, const std::filesystem::path& data_dir);

// Whether the named engine could be loaded with these settings: its model files are present, or
// for "groq" a cloud key is set.
bool engine_ready_with(const config::Settings& settings, const std::filesystem::path& data_dir,
                       std::string_view engine, const MachineInfo& machine);

}  // namespace lib
