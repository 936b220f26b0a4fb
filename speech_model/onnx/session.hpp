#pragma once
// One ONNX Runtime session with the program's options, and the tensors that go in and out of it.
#include <onnxruntime_c_api.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "speech_model/onnx/runtime.hpp"
#include "speech_model/tensor.hpp"

namespace speech_model::onnx {

// Precision of the encoder and decoder-joint files.
enum class Quantization { FP32, FP16, Int8, Int4 };

// dir/name.onnx for FP32; otherwise dir/name.<suffix>.onnx when that file exists, else (with a
// warning record) dir/name.onnx, unchecked.
std::filesystem::path resolve_model_path(const std::filesystem::path& dir, std::string_view name, Quantization q);

// What a session declares for one of its inputs or outputs.
struct ValueInfo {
  std::string name;
  bool is_tensor = false;
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> dims;  // -1 for a dimension without a fixed size
  std::string description;    // "tensor of float [batch_size, 128, frames]"
};

// An input by name; the tensor must outlive the run.
struct Input {
  const char* name;
  std::variant<const Tensor<float>*, const Tensor<int64_t>*, const Tensor<int32_t>*> tensor;
};

// The values one run produced, looked up by name and copied out.
class RunOutputs {
 public:
  RunOutputs(const OrtApi* api, std::vector<std::string> names, std::vector<OrtValue*> values);
  RunOutputs(RunOutputs&&) noexcept;
  RunOutputs& operator=(RunOutputs&&) = delete;
  RunOutputs(const RunOutputs&) = delete;
  ~RunOutputs();

  bool has(std::string_view name) const;
  // The named output as a tensor of T; an output of another element type is an error.
  tindrelow::Result<Tensor<float>> floats(std::string_view name) const;
  tindrelow::Result<Tensor<int64_t>> int64s(std::string_view name) const;

 private:
  template <class T>
  tindrelow::Result<Tensor<T>> copy_out(std::string_view name, ONNXTensorElementDataType want) const;
  const OrtApi* api_;
  std::vector<std::string> names_;
  std::vector<OrtValue*> values_;
};

class Session {
 public:
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  const std::vector<ValueInfo>& inputs() const { return inputs_; }
  const std::vector<ValueInfo>& outputs() const { return outputs_; }
  const ValueInfo* input(std::string_view name) const;

  // Runs with the inputs in the order given and fetches every declared output.
  tindrelow::Result<RunOutputs> run(std::span<const Input> inputs);

 private:
  friend tindrelow::Result<Session> build_session(const std::filesystem::path&, std::optional<uint32_t>);
  Session(const Runtime* rt, OrtSession* session) : rt_(rt), session_(session) {}
  const Runtime* rt_ = nullptr;
  OrtSession* session_ = nullptr;
  std::vector<ValueInfo> inputs_;
  std::vector<ValueInfo> outputs_;
};

// A session on the CPU provider alone (its arena off), graph optimisation level 3 (layout),
// parallel execution, and the intra-op thread count when one other than 0 is given. Errors are
// the runtime's messages, including a runtime library that cannot be opened.
tindrelow::Result<Session> build_session(const std::filesystem::path& path, std::optional<uint32_t> intra_threads);

// "float", "int64", ...
std::string element_name(ONNXTensorElementDataType t);

}  // namespace speech_model::onnx
