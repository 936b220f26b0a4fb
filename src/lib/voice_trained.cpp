#include "lib/voice.hpp"

namespace lib {

// TEMPORARY, until the trained detector lands: every frame counts as speech, so nothing is
// trimmed and no take is skipped or stopped for silence.
namespace {
class AllSpeech final : public VoiceActivity {
  class D final : public Detector {
   public:
    float predict_f32(std::span<const float> frame) override { return frame.size() == kVoiceFrame ? 1.0f : -1.0f; }
    std::unique_ptr<Detector> clone() const override { return std::make_unique<D>(*this); }
  };

 public:
  std::unique_ptr<Detector> detector() override { return std::make_unique<D>(); }
};
}  // namespace

std::shared_ptr<VoiceActivity> trained_voice_activity() { return std::make_shared<AllSpeech>(); }

}  // namespace lib
