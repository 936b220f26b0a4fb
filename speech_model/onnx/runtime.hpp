#pragma once
// ONNX Runtime, opened at run time: the library named by ORT_DYLIB_PATH, C API version 24.
#include <onnxruntime_c_api.h>

#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace speech_model::onnx {

// Version 24 is what ONNX Runtime 1.24 offers; an older library refuses it.
inline constexpr uint32_t kApiVersion = 24;
// Searched by the dynamic loader when ORT_DYLIB_PATH is unset or empty.
inline constexpr const char* kDefaultLibrary = "libonnxruntime.so.1";

struct Runtime {
  const OrtApi* api = nullptr;
  std::string version;           // the library's own version string
  std::string path;              // as given to the loader
  OrtEnv* env = nullptr;         // the shared environment (shared_runtime only)
  OrtMemoryInfo* cpu = nullptr;  // CPU memory for input tensors (shared_runtime only)
};

// Opens the library and asks for API version kApiVersion. A file that cannot be loaded, is no
// ONNX Runtime or is too old gives an error text; nothing here ends the process. On failure the
// library is closed again; on success it stays loaded for the life of the process.
tindrelow::Result<Runtime> open_runtime(const std::string& path);

// The process-wide runtime with its environment, opened on first use from
// runtime_library_path(). A failure is not remembered, so a later call tries again.
tindrelow::Result<const Runtime*> shared_runtime();

// Names the copy of the library shipped with the program, used while ORT_DYLIB_PATH is unset.
// The program hands the path over here instead of setting the variable, because changing the
// environment while other threads may read it is a data race.
void use_shipped_library(std::string path);

// What shared_runtime opens: ORT_DYLIB_PATH when it is set, else the shipped copy when one was
// named; an empty answer means the dynamic loader's search for kDefaultLibrary.
std::string runtime_library_path();

// The message of a failed call; releases the status. Null status gives "".
std::string status_text(const OrtApi* api, OrtStatus* status);

}  // namespace speech_model::onnx
