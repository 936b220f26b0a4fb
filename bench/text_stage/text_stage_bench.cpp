// Time of the whole deterministic text stage of one take: phantom phrases, cleanup with a
// 50-pair dictionary, spoken commands, then 20 snippet triggers.
//   build/bench/text_stage/bench_text_stage
// Goal: under 1 ms for a 10,000-character transcript.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "cleanup/cleanup.hpp"

namespace {

// A dictated transcript: ordinary words with the odd filler, mark, line phrase, dictionary word
// and snippet trigger, ending in a phantom sign-off.
std::string transcript(size_t chars, bool non_ascii) {
  static const std::vector<std::string> ascii_words = {
      "the", "meeting", "moved", "to", "Friday", "and", "we", "need", "a", "new", "plan", "for", "the", "launch",
      "um", "so", "I", "think", "that", "budget", "is", "fine,", "uh,", "but", "please", "check", "it.", "Okay.",
      "new line", "kubernetes", "tyndrelow", "sign off", "my email", "really?", "next", "line", "report", "is",
  };
  static const std::vector<std::string> other_words = {
      "le", "r\xC3\xA9union", "est", "d\xC3\xA9plac\xC3\xA9" "e", "\xC3\xA0", "vendredi", "et", "nous",
      "\xD0\xBF\xD0\xBB\xD0\xB0\xD0\xBD", "\xD0\xB7\xD0\xB0\xD0\xB2\xD1\x82\xD1\x80\xD0\xB0,", "um", "\xCE\x9B\xCE\x8C\xCE\x93\xCE\x9F\xCE\xA3.",
      "new line", "tyndrelow", "sign off", "\xC3\xA9t\xC3\xA9", "tr\xC3\xA8s", "bien.",
  };
  const auto& words = non_ascii ? other_words : ascii_words;
  std::mt19937 rng(7);
  std::string s;
  size_t n = 0;  // characters so far (bytes that are not UTF-8 continuation bytes)
  while (n < chars) {
    const std::string& w = words[rng() % words.size()];
    for (char c : w) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    s += w;
    s += ' ';
    ++n;
  }
  s += "Thanks for watching.";
  return s;
}

cleanup::PairList dictionary() {
  cleanup::PairList d = {{"tyndrelow", "Tindrelow"}, {"kubernetes", "Kubernetes"}};
  for (int i = 0; d.size() < 50; ++i) d.emplace_back("term" + std::to_string(i), "Term " + std::to_string(i));
  return d;
}

cleanup::PairList snippets() {
  cleanup::PairList s = {{"sign off", "Best,\\nSam"}, {"my email", "sam@example.com"}};
  for (int i = 0; s.size() < 20; ++i) s.emplace_back("snippet " + std::to_string(i), "expanded text " + std::to_string(i));
  return s;
}

void text_stage(benchmark::State& state, bool non_ascii) {
  const std::string in = transcript(static_cast<size_t>(state.range(0)), non_ascii);
  const cleanup::PairList dict = dictionary();
  const cleanup::PairList snip = snippets();
  for (auto _ : state) {
    std::string s = cleanup::strip_hallucinations(in);
    s = cleanup::clean(s, dict);
    s = cleanup::apply_commands(s);
    s = cleanup::apply_snippets(s, snip);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
  state.counters["bytes"] = static_cast<double>(in.size());
}

void BM_TextStageEnglish(benchmark::State& state) { text_stage(state, false); }
void BM_TextStageAccentedAndCyrillic(benchmark::State& state) { text_stage(state, true); }

}  // namespace

BENCHMARK(BM_TextStageEnglish)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextStageAccentedAndCyrillic)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
