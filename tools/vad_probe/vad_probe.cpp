// Prints the voice-activity detector's view of a recording: every frame's speech probability
// and the span that silence trimming keeps.
//
//   vad_probe [--summary] FILE.wav
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "tools/vad_wav/wav_reader.hpp"
#include "vad/vad.hpp"
#include "voice_activity/detector.hpp"

// Runs the detector over one WAV file and prints a probability line per frame, then the voiced
// count and the span to keep. Arguments are settled first: a second file name or an unknown option
// clears `path`, so both end in the usage message and exit code 2, while a file that cannot be
// read gives 1. The samples are converted to 16 kHz mono before anything is counted, so times and
// frame numbers refer to the converted signal, not the file's own rate. One detector takes the
// frames in order because its state carries over. A tail shorter than a frame gets no line (1000
// samples make 3 frames and leave 232), but speech_span is given all samples.
int main(int argc, char** argv) {
  bool summary = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--summary") == 0) {
      summary = true;
    } else if (path == nullptr && argv[i][0] != '-') {
      path = argv[i];
    } else {
      path = nullptr;
      break;
    }
  }
  if (path == nullptr) {
    std::fprintf(stderr, "usage: vad_probe [--summary] FILE.wav\n");
    return 2;
  }
  auto wav = vad_tools::read_wav(path);
  if (!wav) {
    std::fprintf(stderr, "vad_probe: %s\n", wav.error().c_str());
    return 1;
  }
  const auto samples = vad_tools::to_16k_mono(*wav);
  const std::size_t frames = samples.size() / voice_activity::FRAME_LEN;
  std::printf("# %s: %u Hz, %u channel(s), %.2f s, %zu frames of 16 ms\n", path, wav->rate, wav->channels,
              static_cast<double>(samples.size()) / 16000.0, frames);

  voice_activity::Detector detector;
  std::size_t voiced = 0;
  if (!summary) std::printf("# frame  start_s  probability  speech\n");
  for (std::size_t f = 0; f < frames; ++f) {
    const float p = detector.predict_f32(std::span<const float>(samples).subspan(f * voice_activity::FRAME_LEN, voice_activity::FRAME_LEN));
    const bool speech = p > voice_activity::SPEECH_THRESHOLD;
    voiced += speech;
    if (!summary) std::printf("%7zu  %7.3f  %11.6f  %s\n", f, static_cast<double>(f) * 0.016, static_cast<double>(p), speech ? "yes" : "no");
  }
  const vad::Span kept = vad::speech_span(samples);
  std::printf("voiced frames: %zu of %zu\n", voiced, frames);
  std::printf("kept: samples %zu..%zu (%.3f s .. %.3f s)%s\n", kept.start, kept.end, static_cast<double>(kept.start) / 16000.0,
              static_cast<double>(kept.end) / 16000.0, voiced == 0 ? ", no speech found: whole input" : "");
  return 0;
}
