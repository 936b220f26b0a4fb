#include "lib/voice.hpp"

#include "voice_activity/detector.hpp"

namespace lib {

namespace {

static_assert(voice_activity::FRAME_LEN == kVoiceFrame);

// The trained detector of the voice_activity module. Its whole state is inline, so a copy is a
// detector in exactly the same state.
class Trained final : public VoiceActivity {
  class D final : public Detector {
   public:
    float predict_f32(std::span<const float> frame) override { return d_.predict_f32(frame); }
    std::unique_ptr<Detector> clone() const override { return std::make_unique<D>(*this); }

   private:
    voice_activity::Detector d_;
  };

 public:
  std::unique_ptr<Detector> detector() override { return std::make_unique<D>(); }
};

}  // namespace

std::shared_ptr<VoiceActivity> trained_voice_activity() { return std::make_shared<Trained>(); }

}  // namespace lib
