#pragma once
// The one error type of the speech model. Its display text is what callers show or pass on.
#include <string>
#include <utility>

#include "common/result.hpp"

namespace speech_model {

class TranscribeError {
 public:
  enum class Kind { ModelNotFound, Inference, Audio, Config, Io, Other };

  static TranscribeError model_not_found(std::string path) { return {Kind::ModelNotFound, std::move(path)}; }
  // Runtime failures, array-shape failures and decoding failures.
  static TranscribeError inference(std::string text) { return {Kind::Inference, std::move(text)}; }
  static TranscribeError audio(std::string text) { return {Kind::Audio, std::move(text)}; }
  static TranscribeError config(std::string text) { return {Kind::Config, std::move(text)}; }
  // Carries an I/O error's own text.
  static TranscribeError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static TranscribeError other(std::string text) { return {Kind::Other, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "inference error: ...", "model not found: ...", or the carried text for Io and Other.
  std::string display() const;

 private:
  TranscribeError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// A value or a TranscribeError.
template <class T>
using Outcome = tindrelow::Result<T, TranscribeError>;

}  // namespace speech_model
