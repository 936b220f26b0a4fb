// Silero VAD v5's speech probability for every 256-sample frame of WAV files, for training's
// second opinion on the labels of recorded voices (little-endian float32, one per frame).
//
//   silero_probs MODEL.onnx LIST      LIST: one "input.wav<TAB>output.f32" pair per line
#include <fstream>
#include <iostream>
#include <string>

#include "tools/vad_reference/silero.hpp"
#include "tools/vad_wav/file_pairs.hpp"
#include "tools/vad_wav/wav_reader.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: silero_probs MODEL.onnx LIST   (lines: input.wav<TAB>output.f32)\n";
    return 2;
  }
  auto silero = vad_tools::Silero::open(argv[1]);
  if (!silero) {
    std::cerr << "silero_probs: " << silero.error() << "\n";
    return 1;
  }
  return vad_tools::for_each_pair("silero_probs", argv[2], [&](const std::string& in, const std::string& out) {
    auto samples = vad_tools::read_wav_16k_mono(in);
    if (!samples) {
      std::cerr << "silero_probs: " << samples.error() << "\n";
      return false;
    }
    auto probs = silero->frame_probabilities(*samples);
    if (!probs) {
      std::cerr << "silero_probs: " << in << ": " << probs.error() << "\n";
      return false;
    }
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(probs->data()), static_cast<std::streamsize>(probs->size() * sizeof(float)));
    if (!file) {
      std::cerr << "silero_probs: cannot write " << out << "\n";
      return false;
    }
    return true;
  });
}
