#pragma once
// The Parakeet transducer model: preprocessor, encoder and decoder-joint on ONNX Runtime, and
// its vocabulary.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "speech_model/decode/segments.hpp"
#include "speech_model/onnx/session.hpp"
#include "speech_model/speech_model.hpp"
#include "speech_model/tensor.hpp"

namespace speech_model::onnx {

class ParakeetModel final : public SpeechModel {
 public:
  // The directory's encoder-model and decoder_joint-model files in the given precision (falling
  // back to the plain .onnx files), "nemo128.onnx" and "vocab.txt". All or nothing.
  static Outcome<ParakeetModel> load(const std::filesystem::path& dir, Quantization quantization);

  // waveforms [B, N], lengths [B]: one result per waveform, in order.
  Outcome<std::vector<decode::TimestampedResult>> recognize_batch(const Tensor<float>& waveforms,
                                                                  const Tensor<int64_t>& lengths);

  Outcome<TranscriptionResult> infer(std::span<const float> samples, decode::Granularity granularity);

  // infer with token segments; the options are not read.
  Outcome<TranscriptionResult> transcribe_raw(std::span<const float> samples, const TranscribeOptions& options) override;

  const std::vector<std::string>& vocab() const { return vocab_; }
  size_t vocab_size() const { return vocab_size_; }
  int32_t blank_idx() const { return blank_idx_; }

  ParakeetModel(ParakeetModel&&) noexcept;
  ParakeetModel& operator=(ParakeetModel&&) noexcept;
  ~ParakeetModel() override;

 private:
  struct Features {
    Tensor<float> features;
    Tensor<int64_t> lengths;
  };
  struct Encoded {
    Tensor<float> frames;  // [B, T, D]
    Tensor<int64_t> lengths;
  };
  ParakeetModel(Session encoder, Session decoder_joint, Session preprocessor, std::vector<std::string> vocab,
                int32_t blank_idx);
  Outcome<Features> preprocess(const Tensor<float>& waveforms, const Tensor<int64_t>& lengths);
  Outcome<Encoded> encode(const Features& features);
  class Step;

  std::unique_ptr<Session> encoder_;
  std::unique_ptr<Session> decoder_joint_;
  std::unique_ptr<Session> preprocessor_;
  std::vector<std::string> vocab_;
  size_t vocab_size_ = 0;
  int32_t blank_idx_ = 0;
};

}  // namespace speech_model::onnx
