/*
 * Opens model files as ONNX Runtime sessions and runs them on plain tensors. build_session obtains
 * the shared runtime, creates the session and records its declared inputs and outputs, whose names
 * Session::run later uses to ask for all outputs. Inputs are lent to the runtime without copying,
 * while outputs are held by a RunOutputs and copied into tensors on request. Sessions and output
 * values have one owner: a move empties the source, and the destructor releases what is left.
 * Failures of the C API travel as error text, with empty text meaning success.
 */
#include "speech_model/onnx/session.hpp"

#include <sys/stat.h>

#include <cstring>
#include <utility>

#include "speech_model/log.hpp"

namespace speech_model::onnx {
namespace {

constexpr std::string_view kModule = "onnx::session";

// A zero-length tensor still needs a data pointer.
int64_t g_empty_storage = 0;

std::string_view suffix(Quantization q) {
  switch (q) {
    case Quantization::FP16: return "fp16";
    case Quantization::Int8: return "int8";
    case Quantization::Int4: return "int4";
    // FP32 has no suffix; resolve_model_path returns before asking for one.
    case Quantization::FP32: break;
  }
  return "";
}

// Has no general definition, so a tensor element type without a specialization below fails to
// build instead of being sent under a wrong type.
template <class T>
constexpr ONNXTensorElementDataType element_of();
template <>
constexpr ONNXTensorElementDataType element_of<float>() { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
template <>
constexpr ONNXTensorElementDataType element_of<int64_t>() { return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64; }
template <>
constexpr ONNXTensorElementDataType element_of<int32_t>() { return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32; }

// Reads the declared type of one input or output. The type info is released here.
tindrelow::Result<ValueInfo> describe(const OrtApi* api, std::string name, OrtTypeInfo* info) {
  ValueInfo v;
  v.name = std::move(name);
  ONNXType kind = ONNX_TYPE_UNKNOWN;
  // From here on a step runs only while e is empty, so a failure falls through to the single
  // release of info below.
  std::string e = status_text(api, api->GetOnnxTypeFromTypeInfo(info, &kind));
  if (e.empty() && kind == ONNX_TYPE_TENSOR) {
    const OrtTensorTypeAndShapeInfo* t = nullptr;
    e = status_text(api, api->CastTypeInfoToTensorInfo(info, &t));
    size_t rank = 0;
    if (e.empty() && t) e = status_text(api, api->GetTensorElementType(t, &v.element));
    if (e.empty() && t) e = status_text(api, api->GetDimensionsCount(t, &rank));
    // The symbolic names point into info, so they are copied into the description before it is
    // released.
    std::vector<const char*> symbols(rank, nullptr);
    if (e.empty() && t) {
      v.dims.resize(rank);
      e = status_text(api, api->GetDimensions(t, v.dims.data(), rank));
      if (e.empty()) e = status_text(api, api->GetSymbolicDimensions(t, symbols.data(), rank));
    }
    if (e.empty() && t) {
      v.is_tensor = true;
      v.description = "tensor of " + element_name(v.element) + " [";
      for (size_t i = 0; i < rank; ++i) {
        if (i) v.description += ", ";
        // A fixed size prints as a number, an open one by its name if it has one. Dimensions [-1,
        // 80, -1] of which only the first is named, as "batch", print as [batch, 80, -1].
        v.description += v.dims[i] >= 0 || !symbols[i] || !*symbols[i] ? std::to_string(v.dims[i]) : symbols[i];
      }
      v.description += "]";
    }
  } else if (e.empty()) {
    // Other kinds are described, not refused, so a model that declares such a value still opens.
    v.description = kind == ONNX_TYPE_SEQUENCE ? "sequence" : kind == ONNX_TYPE_MAP ? "map" : "non-tensor value";
  }
  api->ReleaseTypeInfo(info);
  if (!e.empty()) return tindrelow::err(e);
  return v;
}

}  // namespace

std::string element_name(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    // A type not listed above still gives a usable error text, with the enum's number.
    default: return "element type " + std::to_string(static_cast<int>(t));
  }
}

std::filesystem::path resolve_model_path(const std::filesystem::path& dir, std::string_view name, Quantization q) {
  const std::string plain = std::string(name) + ".onnx";
  if (q == Quantization::FP32) return dir / plain;
  const std::string_view sfx = suffix(q);
  // For "encoder-model" and Int8 this is encoder-model.int8.onnx, with encoder-model.onnx as the
  // fallback.
  std::filesystem::path candidate = dir / (std::string(name) + "." + std::string(sfx) + ".onnx");
  struct stat st {};
  // Any stat failure counts as absent. The plain file is not checked here; if it is missing too,
  // creating the session reports it.
  if (::stat(candidate.c_str(), &st) != 0) {
    log::record(log::Level::Warning, kModule, [&] {
      return std::string(sfx) + " model not found at " + candidate.string() + ", falling back to " + plain;
    });
    return dir / plain;
  }
  log::record(log::Level::Info, kModule,
              [&] { return "Loading " + std::string(sfx) + " model: " + candidate.string(); });
  return candidate;
}

// --- RunOutputs --------------------------------------------------------------------------------

RunOutputs::RunOutputs(const OrtApi* api, std::vector<std::string> names, std::vector<OrtValue*> values)
    : api_(api), names_(std::move(names)), values_(std::move(values)) {}

// Leaves the source with no values, so its destructor frees nothing and a value is released only
// once.
RunOutputs::RunOutputs(RunOutputs&& o) noexcept
    : api_(o.api_), names_(std::move(o.names_)), values_(std::exchange(o.values_, {})) {}

RunOutputs::~RunOutputs() {
  for (OrtValue* v : values_) {
    // Entries start as null and stay so when a run failed before producing them.
    if (v) api_->ReleaseValue(v);
  }
}

bool RunOutputs::has(std::string_view name) const {
  for (size_t i = 0; i < names_.size(); ++i) {
    // A name whose value is null counts as missing.
    if (names_[i] == name && values_[i]) return true;
  }
  return false;
}

// Works in three stages: find the value by name, read its type and shape, then copy the elements.
// The result owns its data and stays valid after this RunOutputs is gone.
template <class T>
tindrelow::Result<Tensor<T>> RunOutputs::copy_out(std::string_view name, ONNXTensorElementDataType want) const {
  OrtValue* value = nullptr;
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) value = values_[i];
  }
  if (!value) return tindrelow::err("Missing output: " + std::string(name));
  int is_tensor = 0;
  if (std::string e = status_text(api_, api_->IsTensor(value, &is_tensor)); !e.empty()) return tindrelow::err(e);
  if (!is_tensor) return tindrelow::err("output " + std::string(name) + " is not a tensor");

  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (std::string e = status_text(api_, api_->GetTensorTypeAndShape(value, &info)); !e.empty()) {
    return tindrelow::err(e);
  }
  ONNXTensorElementDataType got{};
  size_t rank = 0;
  size_t count = 0;
  Tensor<T> out;
  std::string e = status_text(api_, api_->GetTensorElementType(info, &got));
  if (e.empty()) e = status_text(api_, api_->GetDimensionsCount(info, &rank));
  if (e.empty()) {
    out.shape.resize(rank);
    e = status_text(api_, api_->GetDimensions(info, out.shape.data(), rank));
  }
  if (e.empty()) e = status_text(api_, api_->GetTensorShapeElementCount(info, &count));
  // Released before the error check, so the failing and the successful path share this one
  // release.
  api_->ReleaseTensorTypeAndShapeInfo(info);
  if (!e.empty()) return tindrelow::err(e);
  // No conversion is made: the bytes are read as T below, so a float16 output asked for as float
  // has to stop here.
  if (got != want) {
    return tindrelow::err("output " + std::string(name) + " holds " + element_name(got) + " values, not " +
                          element_name(want));
  }
  // A shape such as [1, 0, 4] has no elements: the tensor keeps its shape with empty data, and no
  // data pointer is asked for.
  if (count > 0) {
    void* data = nullptr;
    if (std::string e2 = status_text(api_, api_->GetTensorMutableData(value, &data)); !e2.empty()) {
      return tindrelow::err(e2);
    }
    const T* p = static_cast<const T*>(data);
    out.data.assign(p, p + count);
  }
  return out;
}

tindrelow::Result<Tensor<float>> RunOutputs::floats(std::string_view name) const {
  return copy_out<float>(name, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}
tindrelow::Result<Tensor<int64_t>> RunOutputs::int64s(std::string_view name) const {
  return copy_out<int64_t>(name, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}

// --- Session -----------------------------------------------------------------------------------

Session::Session(Session&& o) noexcept
    : rt_(o.rt_),
      session_(std::exchange(o.session_, nullptr)),
      inputs_(std::move(o.inputs_)),
      outputs_(std::move(o.outputs_)) {}

Session& Session::operator=(Session&& o) noexcept {
  // Without this check a self-move would keep the handle of a session it had just released.
  if (this != &o) {
    if (session_) rt_->api->ReleaseSession(session_);
    rt_ = o.rt_;
    session_ = std::exchange(o.session_, nullptr);
    inputs_ = std::move(o.inputs_);
    outputs_ = std::move(o.outputs_);
  }
  return *this;
}

Session::~Session() {
  // The handle is null after a move. rt_ is still valid here because shared_runtime does not free
  // its object.
  if (session_) rt_->api->ReleaseSession(session_);
}

// Gives null for an unknown name. The pointer refers into inputs_ and is good only while that list
// is kept unchanged.
const ValueInfo* Session::input(std::string_view name) const {
  for (const auto& v : inputs_) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

// Wraps the inputs as runtime values, runs the network for all declared outputs and hands these
// back under one owner. names and values grow together, so index i means the same input in both.
tindrelow::Result<RunOutputs> Session::run(std::span<const Input> inputs) {
  const OrtApi* api = rt_->api;
  std::vector<const char*> names;
  std::vector<OrtValue*> values;
  auto release_inputs = [&] {
    // values holds only the inputs wrapped so far, so this also cleans up after a failure partway
    // through.
    for (OrtValue* v : values) api->ReleaseValue(v);
  };
  for (const Input& in : inputs) {
    OrtValue* value = nullptr;
    std::string err_text = std::visit(
        [&](const auto* tensor) -> std::string {
          using Elem = typename std::remove_cvref_t<decltype(tensor->data)>::value_type;
          // The runtime gets a pointer to the tensor's own memory, so the caller's tensors must
          // stay in place until Run is done. The C API takes a non-const pointer, hence the cast.
          void* data = tensor->data.empty() ? static_cast<void*>(&g_empty_storage)
                                            : static_cast<void*>(const_cast<Elem*>(tensor->data.data()));
          // The data length is in bytes: 3 floats are passed as 12.
          return status_text(api, api->CreateTensorWithDataAsOrtValue(
                                      rt_->cpu, data, tensor->data.size() * sizeof(Elem), tensor->shape.data(),
                                      tensor->shape.size(), element_of<Elem>(), &value));
        },
        in.tensor);
    if (!err_text.empty()) {
      release_inputs();
      return tindrelow::err(err_text);
    }
    names.push_back(in.name);
    values.push_back(value);
  }
  std::vector<const char*> out_names_c;
  // These pointers refer to the strings in outputs_, which must not change during the run.
  for (const auto& o : outputs_) out_names_c.push_back(o.name.c_str());
  std::vector<OrtValue*> outs(out_names_c.size(), nullptr);
  std::string e = status_text(api, api->Run(session_, nullptr, names.data(), values.data(), values.size(),
                                            out_names_c.data(), out_names_c.size(), outs.data()));
  // Frees the wrappers only; the memory behind them still belongs to the caller's tensors.
  release_inputs();
  std::vector<std::string> out_names;
  for (const auto& o : outputs_) out_names.push_back(o.name);
  // Built before e is checked, so that outputs already produced are released even when the run
  // failed.
  RunOutputs result(api, std::move(out_names), std::move(outs));
  if (!e.empty()) return tindrelow::err(e);
  return result;
}

tindrelow::Result<Session> build_session(const std::filesystem::path& path, std::optional<uint32_t> intra_threads) {
  auto runtime = shared_runtime();
  if (!runtime) return tindrelow::err(runtime.error());
  const Runtime* rt = *runtime;
  const OrtApi* api = rt->api;

  OrtSessionOptions* opts = nullptr;
  if (std::string e = status_text(api, api->CreateSessionOptions(&opts)); !e.empty()) return tindrelow::err(e);
  std::string e = status_text(api, api->SetSessionGraphOptimizationLevel(opts, ORT_ENABLE_LAYOUT));
  // No count, or a count of zero, leaves the runtime's own default number of threads.
  if (e.empty() && intra_threads && *intra_threads != 0) {
    e = status_text(api, api->SetIntraOpNumThreads(opts, static_cast<int>(*intra_threads)));
  }
  // Parallel mode lets independent branches of the graph run at the same time.
  if (e.empty()) e = status_text(api, api->SetSessionExecutionMode(opts, ORT_PARALLEL));
  // With no other provider registered the session runs on the CPU provider alone; its arena
  // would keep the largest buffer of every run alive between dictations.
  if (e.empty()) e = status_text(api, api->DisableCpuMemArena(opts));
  OrtSession* raw = nullptr;
  if (e.empty()) e = status_text(api, api->CreateSession(rt->env, path.c_str(), opts, &raw));
  // The options are not needed after session creation and are released whether it worked or not.
  api->ReleaseSessionOptions(opts);
  if (!e.empty()) return tindrelow::err(e);

  // Takes ownership at once, so the error returns below release the session too.
  Session session(rt, raw);
  // The default allocator belongs to the runtime and must not be released here.
  OrtAllocator* alloc = nullptr;
  if (e = status_text(api, api->GetAllocatorWithDefaultOptions(&alloc)); !e.empty()) return tindrelow::err(e);
  // Pass 0 fills the inputs and pass 1 the outputs, both in the model's own order.
  for (int pass = 0; pass < 2; ++pass) {
    const bool in = pass == 0;
    size_t count = 0;
    e = status_text(api, in ? api->SessionGetInputCount(raw, &count) : api->SessionGetOutputCount(raw, &count));
    if (!e.empty()) return tindrelow::err(e);
    for (size_t i = 0; i < count; ++i) {
      char* name = nullptr;
      e = status_text(api, in ? api->SessionGetInputName(raw, i, alloc, &name)
                              : api->SessionGetOutputName(raw, i, alloc, &name));
      if (!e.empty()) return tindrelow::err(e);
      // The runtime allocated the name, so it is copied and then given back to the same allocator.
      std::string owned = name;
      (void)status_text(api, api->AllocatorFree(alloc, name));
      OrtTypeInfo* info = nullptr;
      e = status_text(api, in ? api->SessionGetInputTypeInfo(raw, i, &info) : api->SessionGetOutputTypeInfo(raw, i, &info));
      if (!e.empty()) return tindrelow::err(e);
      // describe releases info on success and on failure, so it must not be freed again here.
      auto v = describe(api, std::move(owned), info);
      if (!v) return tindrelow::err(v.error());
      // Logged before v is moved into its list, which would empty the strings read here.
      log::record(log::Level::Info, kModule, [&] {
        return std::string(in ? "Model input: name=" : "Model output: name=") + v->name + ", type=" + v->description;
      });
      (in ? session.inputs_ : session.outputs_).push_back(std::move(*v));
    }
  }
  return session;
}

}  // namespace speech_model::onnx
