// Feature dump for training: runs the detector's own front end over WAV files and writes, per
// whole 256-sample frame, the 40 log-mel features exactly as the predictor receives them
// before normalisation (little-endian float32, frames x 40).
//
//   vad_features [--fresh] LIST      LIST: one "input.wav<TAB>output.f32" pair per line
//
// With --fresh it writes, for every frame f, the first two rows that a fresh detector started at
// frame f computes (frames x 2 x 40; the second row of the last frame is zeros). They are what a
// detector sees after the partial loop resets it at a pause cut: zeros in the older part of its
// window and in its older feature rows. From the third frame on its rows equal the plain dump's
// (the one sample pre-emphasised against 0 instead of its true predecessor falls on the window's
// zero weight).
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "tools/vad_wav/file_pairs.hpp"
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

// The two rows that a fresh detector computes from frames f and f + 1 of `all`, for every f.
std::vector<float> fresh_rows(std::span<const float> all) {
  const std::size_t frames = all.size() / voice_activity::FRAME_LEN;
  std::vector<float> rows;
  rows.reserve(frames * 2 * FEATURES_PER_ROW);
  for (std::size_t f = 0; f < frames; ++f) {
    std::vector<float> two;
    voice_activity::BasicDetector<FeatureTap> detector;
    detector.predictor().sink = &two;
    for (std::size_t g = f; g < std::min(f + 2, frames); ++g) {
      detector.predict_f32(all.subspan(g * voice_activity::FRAME_LEN, voice_activity::FRAME_LEN));
    }
    two.resize(2 * FEATURES_PER_ROW, 0.0f);
    rows.insert(rows.end(), two.begin(), two.end());
  }
  return rows;
}

bool dump(const std::string& in, const std::string& out, bool fresh) {
  auto samples = vad_tools::read_wav_16k_mono(in);
  if (!samples) {
    std::cerr << "vad_features: " << samples.error() << "\n";
    return false;
  }
  std::vector<float> features;
  const std::span<const float> all(*samples);
  if (fresh) {
    features = fresh_rows(all);
  } else {
    voice_activity::BasicDetector<FeatureTap> detector;
    detector.predictor().sink = &features;
    for (std::size_t at = 0; at + voice_activity::FRAME_LEN <= all.size(); at += voice_activity::FRAME_LEN) {
      detector.predict_f32(all.subspan(at, voice_activity::FRAME_LEN));
    }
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
  const bool fresh = argc == 3 && std::string(argv[1]) == "--fresh";
  if (argc != 2 && !fresh) {
    std::cerr << "usage: vad_features [--fresh] LIST   (lines: input.wav<TAB>output.f32)\n";
    return 2;
  }
  return vad_tools::for_each_pair("vad_features", argv[argc - 1],
                                  [&](const std::string& in, const std::string& out) { return dump(in, out, fresh); });
}
