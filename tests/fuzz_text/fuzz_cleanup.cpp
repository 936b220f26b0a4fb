// libFuzzer targets for the text stage, one per public function; FUZZ_ENTRY names the one this
// executable runs. Each checks the invariants that hold for every input, broken UTF-8 included.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cleanup/invariants.hpp"

namespace {

// An empty string means the invariant held. Anything else is printed and followed by abort(),
// which libFuzzer treats as a crash, so it saves the input that caused it.
void require(const std::string& failure) {
  if (failure.empty()) return;
  std::fprintf(stderr, "invariant broken: %s\n", failure.c_str());
  std::abort();
}

// Draws zero to six pairs of strings of at most 24 bytes each. Nothing filters them, so empty
// strings, repeated keys and broken UTF-8 all reach the code under test.
cleanup::PairList pairs(FuzzedDataProvider& in) {
  cleanup::PairList p;
  size_t n = in.ConsumeIntegralInRange<size_t>(0, 6);
  for (size_t i = 0; i < n; ++i) {
    // Two named strings fix the order of the draws. As arguments of one call they could be
    // evaluated in either order, and a saved input could then mean different things under
    // different compilers.
    std::string a = in.ConsumeRandomLengthString(24);
    std::string b = in.ConsumeRandomLengthString(24);
    p.emplace_back(std::move(a), std::move(b));
  }
  return p;
}

void is_boundary(FuzzedDataProvider& in) { require(cleanup_invariants::check_is_boundary(in.ConsumeRemainingBytesAsString())); }

void rfind_ci_ascii(FuzzedDataProvider& in) {
  // Drawn first because ConsumeRemainingBytesAsString empties the provider; a needle drawn after
  // it would always be empty.
  std::string needle = in.ConsumeRandomLengthString(16);
  require(cleanup_invariants::check_rfind(in.ConsumeRemainingBytesAsString(), needle));
}

void replace_word_ci(FuzzedDataProvider& in) {
  std::string word = in.ConsumeRandomLengthString(16);
  std::string repl = in.ConsumeRandomLengthString(16);
  require(cleanup_invariants::check_replace(in.ConsumeRemainingBytesAsString(), word, repl));
}

void capitalize_first(FuzzedDataProvider& in) { require(cleanup_invariants::check_capitalize(in.ConsumeRemainingBytesAsString())); }

void normalize_phrase(FuzzedDataProvider& in) { require(cleanup_invariants::check_normalize(in.ConsumeRemainingBytesAsString())); }

void trailing_sentence_start(FuzzedDataProvider& in) {
  require(cleanup_invariants::check_sentence_start(in.ConsumeRemainingBytesAsString()));
}

void collapse_space_before_punct(FuzzedDataProvider& in) {
  require(cleanup_invariants::check_collapse(in.ConsumeRemainingBytesAsString()));
}

void strip_hallucinations(FuzzedDataProvider& in) {
  require(cleanup_invariants::check_strip(in.ConsumeRemainingBytesAsString()));
}

void strip_segment_hallucinations(FuzzedDataProvider& in) {
  require(cleanup_invariants::check_segment(in.ConsumeRemainingBytesAsString()));
}

void clean(FuzzedDataProvider& in) {
  // The pairs come off the input before the text, which takes all that is left.
  cleanup::PairList dict = pairs(in);
  require(cleanup_invariants::check_clean(in.ConsumeRemainingBytesAsString(), dict));
}

void apply_commands(FuzzedDataProvider& in) {
  require(cleanup_invariants::check_commands(in.ConsumeRemainingBytesAsString()));
}

void apply_snippets(FuzzedDataProvider& in) {
  cleanup::PairList snippets = pairs(in);
  require(cleanup_invariants::check_snippets(in.ConsumeRemainingBytesAsString(), snippets));
}

}  // namespace

// FUZZ_ENTRY has to be defined by the build as one of the function names above. A broken invariant
// aborts inside that call, so reaching the return means the input passed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  FUZZ_ENTRY(in);
  return 0;
}
