// Time of one Parakeet decode of 10 s of audio on the fixture models, for regression tracking:
// the networks are tiny, so this is the overhead of the pipeline and the greedy loop (about 128
// decoder-joint runs), not the cost of a real model. Also the loop alone with a trivial step.
//
//   build/bench/parakeet/parakeet_decode_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "speech_model/decode/greedy.hpp"
#include "speech_model/onnx/parakeet.hpp"

using namespace speech_model;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double median_ms, min_ms;
};

template <class F>
Figures time_rounds(int rounds, F&& body) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front()};
}

struct BlankStep : decode::DecodeStep {
  Outcome<decode::StepOutput> run(std::span<const float>, int32_t, const decode::DecoderState& s) override {
    std::vector<float> logits(8198, 0.0f);
    logits[8192] = 1.0f;
    return decode::StepOutput{std::move(logits), s};
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  ::setenv("ORT_DYLIB_PATH", TINDRELOW_ORT_LIBRARY, 0);
  const std::string dir = std::string(TINDRELOW_BINARY_DIR) + "/fixtures/onnx/parakeet";
  auto model = onnx::ParakeetModel::load(dir, onnx::Quantization::Int8);
  if (!model) {
    std::fprintf(stderr, "load failed: %s\n", model.error().display().c_str());
    return 1;
  }
  std::vector<float> audio(10 * 16000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(static_cast<float>(i) * 0.1728f);

  size_t segments = 0;
  auto check = model->transcribe(audio, {});
  if (!check) {
    std::fprintf(stderr, "decode failed: %s\n", check.error().display().c_str());
    return 1;
  }
  segments = check->segments ? check->segments->size() : 0;
  Figures full = time_rounds(rounds, [&] { (void)model->transcribe(audio, {}); });
  std::printf("parakeet decode of 10 s (fixture models, %zu tokens): median %.3f ms, min %.3f ms over %d rounds\n",
              segments, full.median_ms, full.min_ms, rounds);

  // The loop alone: 128 frames (10.25 s), real-sized logits (8198) and a step that always says blank.
  BlankStep step;
  std::vector<float> frames(128 * 1024, 0.0f);
  decode::DecoderState state{{{2, 1, 640}, std::vector<float>(1280)}, {{2, 1, 640}, std::vector<float>(1280)}};
  Figures loop = time_rounds(rounds, [&] {
    (void)decode::greedy_decode(step, frames, 128, 1024, 128, 8193, 8192, state);
  });
  std::printf("greedy loop alone (stand-in step returning 8198 logits and two [2, 1, 640] states), 128 frames: median %.3f ms, min %.3f ms\n",
              loop.median_ms, loop.min_ms);
  return 0;
}
