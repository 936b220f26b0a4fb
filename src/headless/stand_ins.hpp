#pragma once
// Stand-ins whose answers follow from the audio alone, so that a test can say exactly which
// frames are speech and which words an engine hears:
//  - EnergyVoice: a frame is speech when its RMS is at least 0.02 (probability 0.9, else 0.1);
//  - tone words: a burst of a pure tone is heard as the word mapped to its frequency.
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/voice.hpp"

namespace headless {

inline constexpr float kEnergySpeechRms = 0.02f;

class EnergyVoice final : public lib::VoiceActivity {
 public:
  std::unique_ptr<Detector> detector() override;
};

// Frequencies in Hz of the words a tone engine knows.
using ToneWords = std::map<std::string, double>;

// The words of the tone bursts in the samples (16 kHz mono), in order, joined by spaces. A burst
// is a run of frames with an RMS of at least 0.02, ending at the first quiet frame; its frequency
// is found from its zero crossings and matched to the nearest word within 10 %. Bursts that match
// no word are left out.
std::string hear_tones(std::span<const float> samples, const ToneWords& words);

// n samples of a sine at `hz` with peak `amplitude`, 16 kHz.
std::vector<float> tone(double hz, size_t n, float amplitude = 0.3f);

}  // namespace headless
