/*
 * Scores recordings with the Silero model by feeding an ONNX session one chunk at a time. Opening
 * checks the file, picks the runtime library and confirms the input names before a Silero object
 * exists, so scoring always has a session whose inputs match. During scoring the recurrent state
 * goes from each run's "stateN" output to the next run's "state" input, and both tensors start at
 * zero in each call, so recordings do not influence one another.
 */
#include "tools/vad_reference/silero.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include "speech_model/onnx/runtime.hpp"

namespace vad_tools {

namespace {
constexpr std::size_t kFrame = 256;
constexpr std::size_t kChunk = 512;
constexpr std::size_t kContext = 64;
// Element count of the {2, 1, 128} state tensor; the two must change together.
constexpr std::size_t kStateSize = 2 * 1 * 128;
}  // namespace

tindrelow::Result<Silero> Silero::open(const std::filesystem::path& model) {
  std::error_code ec;
  // The error_code overload returns false instead of throwing when the path cannot be examined, so
  // that case also ends in the error below.
  if (!std::filesystem::is_regular_file(model, ec)) {
    return tindrelow::err(model.string() + ": no such model file (scripts/deps.sh --train fetches it)");
  }
  // Without ORT_DYLIB_PATH, the build's own ONNX Runtime library.
  if (std::getenv("ORT_DYLIB_PATH") == nullptr) speech_model::onnx::use_shipped_library(TINDRELOW_REFERENCE_ORT);
  auto session = speech_model::onnx::build_session(model, 1u);
  if (!session) return tindrelow::err(model.string() + ": " + session.error());
  for (const char* name : {"input", "state", "sr"}) {
    if (!session->input(name)) return tindrelow::err(model.string() + ": no input named " + name + ", not Silero VAD v5");
  }
  return Silero(std::move(*session));
}

tindrelow::Result<std::vector<float>> Silero::frame_probabilities(std::span<const float> samples) {
  const std::size_t frames = samples.size() / kFrame;
  std::vector<float> out;
  out.reserve(frames);
  speech_model::Tensor<float> input{{1, static_cast<int64_t>(kContext + kChunk)}, std::vector<float>(kContext + kChunk, 0.0f)};
  speech_model::Tensor<float> state{{2, 1, 128}, std::vector<float>(kStateSize, 0.0f)};
  const speech_model::Tensor<int64_t> rate{{}, {16000}};
  // 768 samples are 3 frames: the first chunk takes 512 and yields two values, the second takes
  // 256 and yields one. Only whole frames are heard, so the output has exactly `frames` entries.
  for (std::size_t at = 0; at < frames * kFrame; at += kChunk) {
    // The last 64 samples of the previous chunk (zeros before the first) lead the new one.
    std::copy(input.data.end() - kContext, input.data.end(), input.data.begin());
    const std::size_t take = std::min(kChunk, frames * kFrame - at);
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), take, input.data.begin() + kContext);
    // On a short last chunk the buffer still holds the previous chunk's samples here; for a full
    // chunk the range is empty.
    std::fill(input.data.begin() + static_cast<std::ptrdiff_t>(kContext + take), input.data.end(), 0.0f);
    const std::array<speech_model::onnx::Input, 3> inputs = {{{"input", &input}, {"state", &state}, {"sr", &rate}}};
    auto run = session_.run(inputs);
    if (!run) return tindrelow::err(run.error());
    auto p = run->floats("output");
    if (!p) return tindrelow::err(p.error());
    auto next = run->floats("stateN");
    if (!next) return tindrelow::err(next.error());
    // Checked before use: p->data[0] needs an element, and the next run needs a state of the
    // declared shape.
    if (p->data.empty() || next->data.size() != kStateSize) {
      return tindrelow::err("Silero VAD answered with outputs of unexpected shapes");
    }
    state.data = std::move(next->data);
    for (std::size_t f = 0; f < take / kFrame; ++f) out.push_back(p->data[0]);
  }
  return out;
}

}  // namespace vad_tools
