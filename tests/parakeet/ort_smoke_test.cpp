// ONNX Runtime as the program gets it: opened with dlopen from ORT_DYLIB_PATH, API version 24
// requested through the 1.23 header, and a tiny model written by our generator run for real.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Opens the library named by the environment, asks it for one API version, and takes a small
// matrix model through the whole C API: session, input and output names, type information, one run
// and the release of what was made. Calls that return a status go through check, which reports and
// frees an error. The objects depend on each other, so the environment is made first and released
// last.
constexpr uint32_t kApiVersion = 24;

const std::string kModel = std::string(TINDRELOW_BINARY_DIR) + "/fixtures/onnx/smoke/affine.onnx";

// The api pointer stays null when a step of opening fails or the version is refused; in the latter
// case the version string is still filled.
struct Ort {
  const OrtApi* api = nullptr;
  std::string version;
};

Ort open_ort() {
  const char* path = std::getenv("ORT_DYLIB_PATH");
  // The fatal assertion macros need a function that returns void, so this one records the failure
  // and returns an empty result by hand.
  EXPECT_NE(path, nullptr) << "ORT_DYLIB_PATH is not set";
  if (!path) return {};
  // Kept open for the life of the process, as the program does.
  void* lib = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(lib, nullptr) << ::dlerror();
  if (!lib) return {};
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(::dlsym(lib, "OrtGetApiBase"));
  EXPECT_NE(get_base, nullptr);
  if (!get_base) return {};
  const OrtApiBase* base = get_base();
  // GetApi gives null for a version the library does not offer. The version string comes from the
  // base and not from the API table, so it can be shown in that case too.
  return Ort{base->GetApi(kApiVersion), base->GetVersionString()};
}

// A null status means success. A failure ends this helper but not the calling test, which is why
// the test asserts on the important pointers itself.
void check(const OrtApi* api, OrtStatus* status) {
  if (status) {
    // The text belongs to the status, so it is copied before the status is released.
    std::string msg = api->GetErrorMessage(status);
    api->ReleaseStatus(status);
    FAIL() << msg;
  }
}

}  // namespace

TEST(OrtSmoke, GrantsApi24AndRunsAGeneratedModel) {
  Ort ort = open_ort();
  ASSERT_NE(ort.api, nullptr) << "API version 24 refused by ONNX Runtime " << ort.version;
  EXPECT_EQ(ort.version.rfind("1.24.", 0), 0u) << ort.version;
  const OrtApi* api = ort.api;

  OrtEnv* env = nullptr;
  check(api, api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "smoke", &env));
  OrtSessionOptions* opts = nullptr;
  check(api, api->CreateSessionOptions(&opts));
  check(api, api->SetSessionGraphOptimizationLevel(opts, ORT_ENABLE_LAYOUT));
  check(api, api->SetSessionExecutionMode(opts, ORT_PARALLEL));
  check(api, api->DisableCpuMemArena(opts));
  OrtSession* session = nullptr;
  // python3-onnx 1.12 writes IR version 8 with opset 17; the runtime must take it.
  check(api, api->CreateSession(env, kModel.c_str(), opts, &session));
  ASSERT_NE(session, nullptr);

  OrtAllocator* alloc = nullptr;
  // The default allocator belongs to the runtime and is not released here. The names it hands out
  // below do have to be given back through it.
  check(api, api->GetAllocatorWithDefaultOptions(&alloc));
  char* in_name = nullptr;
  char* out_name = nullptr;
  check(api, api->SessionGetInputName(session, 0, alloc, &in_name));
  check(api, api->SessionGetOutputName(session, 0, alloc, &out_name));
  EXPECT_STREQ(in_name, "x");
  EXPECT_STREQ(out_name, "y");

  OrtTypeInfo* type_info = nullptr;
  check(api, api->SessionGetInputTypeInfo(session, 0, &type_info));
  const OrtTensorTypeAndShapeInfo* tensor_info = nullptr;
  // The tensor info is a view into the type info and has no release of its own; the type info must
  // stay alive until the dimensions are read.
  check(api, api->CastTypeInfoToTensorInfo(type_info, &tensor_info));
  ONNXTensorElementDataType elem{};
  check(api, api->GetTensorElementType(tensor_info, &elem));
  EXPECT_EQ(elem, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  size_t rank = 0;
  check(api, api->GetDimensionsCount(tensor_info, &rank));
  // Stops the test on another rank, since the array below has room for exactly two dimensions.
  ASSERT_EQ(rank, 2u);
  std::array<int64_t, 2> dims{};
  check(api, api->GetDimensions(tensor_info, dims.data(), dims.size()));
  EXPECT_EQ(dims[0], -1);  // symbolic batch
  EXPECT_EQ(dims[1], 3);
  api->ReleaseTypeInfo(type_info);

  OrtMemoryInfo* mem = nullptr;
  check(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem));
  std::vector<float> x = {1, 0, 0, 1, 1, 1};
  std::array<int64_t, 2> shape = {2, 3};
  OrtValue* input = nullptr;
  // The tensor uses the vector's memory without a copy, so x must keep its place and its contents
  // until the run is over.
  check(api, api->CreateTensorWithDataAsOrtValue(mem, x.data(), x.size() * sizeof(float), shape.data(),
                                                  shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input));
  OrtValue* output = nullptr;
  const char* in_names[] = {in_name};
  const char* out_names[] = {out_name};
  // The null output asks the runtime to allocate the result, which then has to be released here.
  check(api, api->Run(session, nullptr, in_names, &input, 1, out_names, 1, &output));
  ASSERT_NE(output, nullptr);

  OrtTensorTypeAndShapeInfo* out_info = nullptr;
  check(api, api->GetTensorTypeAndShape(output, &out_info));
  size_t count = 0;
  check(api, api->GetTensorShapeElementCount(out_info, &count));
  api->ReleaseTensorTypeAndShapeInfo(out_info);
  // Two rows times two output columns; the four reads below rely on it.
  ASSERT_EQ(count, 4u);
  float* y = nullptr;
  // Points into the output value, so it is valid until that value is released.
  check(api, api->GetTensorMutableData(output, reinterpret_cast<void**>(&y)));
  // [1,0,0] and [1,1,1] times [[1,2],[3,4],[5,6]] plus [0.5,-1]
  EXPECT_FLOAT_EQ(y[0], 1.5f);
  EXPECT_FLOAT_EQ(y[1], 1.0f);
  // The second row sums the matrix columns: 1 + 3 + 5 + 0.5 is 9.5, and 2 + 4 + 6 - 1 is 11.
  EXPECT_FLOAT_EQ(y[2], 9.5f);
  EXPECT_FLOAT_EQ(y[3], 11.0f);

  api->ReleaseValue(output);
  api->ReleaseValue(input);
  api->ReleaseMemoryInfo(mem);
  check(api, api->AllocatorFree(alloc, in_name));
  check(api, api->AllocatorFree(alloc, out_name));
  // The session goes before the environment it was created in.
  api->ReleaseSession(session);
  api->ReleaseSessionOptions(opts);
  api->ReleaseEnv(env);
}
