#pragma once
// A dense row-major array with its shape: all the n-dimensional arithmetic the model needs.
#include <cstdint>
#include <string>
#include <vector>

namespace speech_model {

template <class T>
struct Tensor {
  std::vector<int64_t> shape;
  std::vector<T> data;

  size_t rank() const { return shape.size(); }
};

// "[2, 1, 640]"
inline std::string shape_text(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

}  // namespace speech_model
