// Feature dump for training: runs the detector's own front end over WAV files and writes, per
// whole 256-sample frame, the 40 log-mel features exactly as the predictor receives them
// before normalisation (little-endian float32, frames x 40).
//
//   vad_features LIST      LIST: one "input.wav<TAB>output.f32" pair per line
#include <cstdio>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "tools/vad_wav/wav_reader.hpp"
#include "voice_activity/detector.hpp"

namespace {

using voice_activity::FEATURE_COUNT;
using voice_activity::FEATURES_PER_ROW;

// A predictor that records the raw feature row of each frame instead of predicting.
struct FeatureTap {
  std::vector<float>* sink = nullptr;
  void normalize(std::span<float, FEATURES_PER_ROW> row) const { sink->insert(sink->end(), row.begin(), row.end()); }
  float predict(std::span<const float, FEATURE_COUNT>, std::span<float>) { return 0.0f; }
};

bool dump(const std::string& in, const std::string& out) {
  auto samples = vad_tools::read_wav_16k_mono(in);
  if (!samples) {
    std::cerr << "vad_features: " << samples.error() << "\n";
    return false;
  }
  std::vector<float> features;
  voice_activity::BasicDetector<FeatureTap> detector;
  detector.predictor().sink = &features;
  const std::span<const float> all(*samples);
  for (std::size_t at = 0; at + voice_activity::FRAME_LEN <= all.size(); at += voice_activity::FRAME_LEN) {
    detector.predict_f32(all.subspan(at, voice_activity::FRAME_LEN));
  }
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(features.data()), static_cast<std::streamsize>(features.size() * sizeof(float)));
  if (!file) {
    std::cerr << "vad_features: cannot write " << out << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vad_features LIST   (lines: input.wav<TAB>output.f32)\n";
    return 2;
  }
  std::ifstream list(argv[1]);
  if (!list) {
    std::cerr << "vad_features: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::string line;
  std::size_t done = 0;
  while (std::getline(list, line)) {
    if (line.empty()) continue;
    const auto tab = line.find('\t');
    if (tab == std::string::npos) {
      std::cerr << "vad_features: bad line: " << line << "\n";
      return 1;
    }
    if (!dump(line.substr(0, tab), line.substr(tab + 1))) return 1;
    ++done;
  }
  std::cout << done << " files\n";
  return 0;
}
