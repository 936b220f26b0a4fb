/*
 * Turns an error's kind and carried text into the message shown to callers; Io and Other pass
 * their text through without a prefix.
 */
#include "speech_model/error.hpp"

namespace speech_model {

std::string TranscribeError::display() const {
  switch (kind_) {
    case Kind::ModelNotFound: return "model not found: " + detail_;
    case Kind::Inference: return "inference error: " + detail_;
    case Kind::Audio: return "audio error: " + detail_;
    case Kind::Config: return "config error: " + detail_;
    case Kind::Io:
    case Kind::Other: return detail_;
  }
  return detail_;
}

}  // namespace speech_model
