/*
 * Turns the settings, the files under the data directory and a reading of the processor into the
 * name of the engine to run. The ranking in effective_engine asks about model files, machine speed
 * and cloud key only as far as it needs them. Overloads without a MachineInfo fetch one from
 * current_machine, so a caller wanting several answers that agree passes the same reading to each.
 */
#include "lib/engine_choice.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "common/unicode.hpp"

namespace lib {

namespace fs = std::filesystem;

bool is_parakeet_language(std::string_view language) {
  return std::find(kParakeetLanguages.begin(), kParakeetLanguages.end(), language) != kParakeetLanguages.end();
}

fs::path models_dir(const fs::path& data_dir) { return data_dir / kModelsDir; }
fs::path parakeet_dir(const fs::path& data_dir) { return models_dir(data_dir) / kParakeetDir; }

std::string whisper_file_name(std::string_view language, bool fast, bool accurate) {
  if (language == "en") return fast ? kWhisperTinyEn : kWhisperBaseEn;
  // The flag for the other branch is ignored: "de" with fast set and accurate clear still gives
  // kWhisperBase.
  return accurate ? kWhisperSmall : kWhisperBase;
}

fs::path whisper_path(const fs::path& data_dir, std::string_view language, bool fast, bool accurate) {
  return models_dir(data_dir) / whisper_file_name(language, fast, accurate);
}

namespace {

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);  // stat(): links followed; any error counts as absent
}

}  // namespace

bool model_present(const fs::path& data_dir, std::string_view engine, std::string_view language, bool fast,
                   bool accurate) {
  if (engine == "whisper") return path_exists(whisper_path(data_dir, language, fast, accurate));
  return path_exists(parakeet_dir(data_dir) / kParakeetMarker);
}

// --- the machine ---------------------------------------------------------------

bool offers_avx512_vnni(const CpuReadings& cpu) {
  constexpr uint32_t kOsxsave = 1u << 27;  // leaf 1 ECX: the OS uses XSAVE, XGETBV may be read
  constexpr uint32_t kVnni = 1u << 11;     // leaf 7.0 ECX: AVX512_VNNI
  // XCR0: SSE (1), AVX (2), opmask (5), ZMM_Hi256 (6), Hi16_ZMM (7)
  constexpr uint64_t kAvx512State = 0xE6;
  if (cpu.max_leaf < 7 || (cpu.leaf7_ecx & kVnni) == 0) return false;
  if ((cpu.leaf1_ecx & kOsxsave) == 0 || !cpu.xcr0) return false;
  // Every bit of the mask must be set: an XCR0 of 0x07 leaves 0x06 after masking, so the answer is
  // false.
  return (*cpu.xcr0 & kAvx512State) == kAvx512State;
}

bool is_slow(const MachineInfo& machine) {
  if (!machine.parallelism) return false;
  return *machine.parallelism < 5 && !offers_avx512_vnni(machine.cpu);
}

namespace {

CpuReadings read_cpu() {
  CpuReadings r;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0, &a, &b, &c, &d) == 0) return r;
  r.max_leaf = a;
  if (r.max_leaf >= 1 && __get_cpuid(1, &a, &b, &c, &d) != 0) r.leaf1_ecx = c;
  // Unlike __get_cpuid, __cpuid_count does not check the leaf against the processor's maximum, so
  // the range test has to come first.
  if (r.max_leaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    r.leaf7_ecx = c;
  }
  // XGETBV raises an invalid-opcode fault while OSXSAVE is clear, so xcr0 then stays empty.
  if ((r.leaf1_ecx & (1u << 27)) != 0) {
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    r.xcr0 = (static_cast<uint64_t>(hi) << 32) | lo;
  }
#endif
  return r;
}

std::optional<size_t> read_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask comes first because it leaves out processors this process may not run on;
  // the online count below ignores that limit.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n > 0) return static_cast<size_t>(n);
  return std::nullopt;
}

std::mutex g_probe_mu;
std::function<MachineInfo()> g_probe;

}  // namespace

MachineInfo read_machine() {
  static const CpuReadings cpu = read_cpu();
  return MachineInfo{read_parallelism(), cpu};
}

void set_machine_probe(std::function<MachineInfo()> probe) {
  std::lock_guard lock(g_probe_mu);
  g_probe = std::move(probe);
}

MachineInfo current_machine() {
  std::function<MachineInfo()> probe;
  {
    std::lock_guard lock(g_probe_mu);
    // The probe is copied under the lock and called after it, so a probe may itself call
    // set_machine_probe without deadlocking.
    probe = g_probe;
  }
  return probe ? probe() : read_machine();
}

// --- the choice ----------------------------------------------------------------

bool cloud_key_set(const config::Settings& settings) {
  return !tindrelow::unicode::trim(settings.groq_api_key).empty();
}

bool effective_whisper_fast(const config::Settings& s, const MachineInfo& machine) {
  if (s.whisper_fast) return true;
  // Only the "auto" engine is sped up this way; an explicit "whisper" keeps the base English model
  // on a slow machine.
  return s.engine == "auto" && s.language == "en" && is_slow(machine);
}

bool effective_whisper_fast(const config::Settings& settings) {
  return effective_whisper_fast(settings, current_machine());
}

std::string effective_engine(const config::Settings& s, const fs::path& data_dir, const MachineInfo& machine) {
  const bool parakeet_lang = is_parakeet_language(s.language);
  auto key = [&] { return cloud_key_set(s); };
  auto parakeet = [&] { return model_present(data_dir, "parakeet", s.language, false, false); };
  auto whisper = [&] {
    // Asks for the file a load would really open: on a slow machine with engine "auto" and
    // English, that is the tiny model.
    return model_present(data_dir, "whisper", s.language, effective_whisper_fast(s, machine), s.whisper_accuracy);
  };

  if (s.engine == "parakeet") {
    // Files are not consulted here, so the caller must test readiness. Language "auto" is
    // accepted, whereas under engine "auto" it goes to the cloud or whisper.
    if (parakeet_lang || s.language == "auto") return "parakeet";
    return key() ? "groq" : "whisper";
  }
  if (s.engine == "auto") {
    if (!parakeet_lang) return key() ? "groq" : "whisper";
    if (s.language == "en" && is_slow(machine)) {
      // With 4 processors and no VNNI, a tiny model on disk wins even when Parakeet is there too.
      if (whisper()) return "whisper";
      if (parakeet()) return "parakeet";
      if (key()) return "groq";
      return "whisper";
    }
    if (parakeet()) return "parakeet";
    if (whisper()) return "whisper";
    if (key()) return "groq";
    // With nothing usable, the preferred engine is still named, which tells download_model what to
    // fetch.
    return "parakeet";
  }
  if (s.engine == "groq") return "groq";
  // An explicit "whisper" passes through here, whether or not its file exists.
  return s.engine;
}

std::string effective_engine(const config::Settings& settings, const fs::path& data_dir) {
  return effective_engine(settings, data_dir, current_machine());
}

bool engine_ready_with(const config::Settings& s, const fs::path& data_dir, std::string_view engine,
                       const MachineInfo& machine) {
  if (engine == "groq") return cloud_key_set(s);
  return model_present(data_dir, engine, s.language, effective_whisper_fast(s, machine), s.whisper_accuracy);
}

}  // namespace lib
