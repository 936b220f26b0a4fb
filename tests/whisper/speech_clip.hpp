#pragma once
// Reads the recorded 16 kHz mono 16-bit speech clips that scripts/deps.sh caches, as floats.
// (A small local reader: the program's own WAV helpers live in the audio module.)
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

inline std::string speech_clip_path() {
  return std::string(TINDRELOW_SPEECH_CLIPS) + "/en-Wikipedia-Ignore_All_Rules.wav";
}

// The samples of a PCM 16-bit mono WAV file, scaled to -1..1.
inline std::vector<float> read_pcm16_mono(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8); };
  auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16); };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    throw std::runtime_error("not a WAV file: " + path);
  }
  size_t at = 12;
  bool pcm16_mono = false;
  while (at + 8 <= bytes.size()) {
    const std::string id = bytes.substr(at, 4);
    const size_t size = u32(at + 4);
    const size_t body = at + 8;
    if (id == "fmt ") pcm16_mono = u16(body) == 1 && u16(body + 2) == 1 && u16(body + 14) == 16;
    if (id == "data") {
      if (!pcm16_mono) throw std::runtime_error("not 16-bit mono PCM: " + path);
      std::vector<float> out;
      const size_t end = std::min(bytes.size(), body + size);
      for (size_t i = body; i + 1 < end; i += 2) out.push_back(static_cast<float>(static_cast<int16_t>(u16(i))) / 32768.0f);
      return out;
    }
    at = body + size + (size & 1);
  }
  throw std::runtime_error("no data chunk: " + path);
}

// `count` samples of the recorded speech, from half a second in.
inline std::vector<float> speech_samples(size_t count) {
  static const std::vector<float> clip = read_pcm16_mono(speech_clip_path());
  if (clip.size() < 8000 + count) throw std::runtime_error("speech clip too short");
  return {clip.begin() + 8000, clip.begin() + 8000 + static_cast<std::ptrdiff_t>(count)};
}

}  // namespace testing_support
