// Silero VAD v5's speech probability for every 256-sample frame of WAV files, for training's
// second opinion on the labels of recorded voices (little-endian float32, one per frame).
//
//   silero_probs MODEL.onnx LIST      LIST: one "input.wav<TAB>output.f32" pair per line
#include <fstream>
#include <iostream>
#include <string>

#include "tools/vad_reference/silero.hpp"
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
  std::ifstream list(argv[2]);
  if (!list) {
    std::cerr << "silero_probs: cannot read " << argv[2] << "\n";
    return 1;
  }
  std::string line;
  std::size_t done = 0;
  while (std::getline(list, line)) {
    if (line.empty()) continue;
    const auto tab = line.find('\t');
    if (tab == std::string::npos) {
      std::cerr << "silero_probs: bad line: " << line << "\n";
      return 1;
    }
    auto samples = vad_tools::read_wav_16k_mono(line.substr(0, tab));
    if (!samples) {
      std::cerr << "silero_probs: " << samples.error() << "\n";
      return 1;
    }
    auto probs = silero->frame_probabilities(*samples);
    if (!probs) {
      std::cerr << "silero_probs: " << line.substr(0, tab) << ": " << probs.error() << "\n";
      return 1;
    }
    std::ofstream out(line.substr(tab + 1), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(probs->data()), static_cast<std::streamsize>(probs->size() * sizeof(float)));
    if (!out) {
      std::cerr << "silero_probs: cannot write " << line.substr(tab + 1) << "\n";
      return 1;
    }
    ++done;
  }
  std::cout << done << " files\n";
  return 0;
}
