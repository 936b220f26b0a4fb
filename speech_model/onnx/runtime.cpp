/*
 * Loads the ONNX Runtime library while the program runs and keeps one shared environment for the
 * process. The path comes from the environment variable, the shipped copy or the loader's search;
 * the library is then opened, asked for its function table and given an environment and a CPU
 * memory description. Later calls go through that table, and the status of a failed one is turned
 * into text, with empty text meaning success.
 */
#include "speech_model/onnx/runtime.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "common/json.hpp"
#include "speech_model/log.hpp"

namespace speech_model::onnx {
namespace {

// The runtime's own log lines join the speech model's records, so they stay silent as well.
void runtime_logger(void*, OrtLoggingLevel severity, const char* category, const char*, const char*,
                    const char* message) {
  const auto level = severity >= ORT_LOGGING_LEVEL_WARNING ? log::Level::Warning : log::Level::Info;
  log::record(level, "onnxruntime", [&] {
    return std::string(category ? category : "") + ": " + (message ? message : "");
  });
}

}  // namespace

std::string status_text(const OrtApi* api, OrtStatus* status) {
  if (!status) return {};
  // The message belongs to the status, so it is copied before the release.
  std::string text = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  return text;
}

tindrelow::Result<Runtime> open_runtime(const std::string& path) {
  const std::string name = path.empty() ? kDefaultLibrary : path;
  ::dlerror();
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps the
  // library's symbols out of other libraries' lookups.
  void* lib = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return tindrelow::err("cannot load the ONNX Runtime library " + tindrelow::quote(name) + ": " +
                          (why ? why : "unknown error"));
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(::dlsym(lib, "OrtGetApiBase"));
  const OrtApiBase* base = get_base ? get_base() : nullptr;
  if (!base || !base->GetApi || !base->GetVersionString) {
    ::dlclose(lib);
    return tindrelow::err(tindrelow::quote(name) + " is not an ONNX Runtime library (it has no OrtGetApiBase)");
  }
  // Read before asking for the API, so that the error for a library that is too old can name its
  // version.
  const char* version = base->GetVersionString();
  Runtime rt;
  rt.path = name;
  rt.version = version ? version : "unknown";
  rt.api = base->GetApi(kApiVersion);
  if (!rt.api) {
    ::dlclose(lib);
    return tindrelow::err("the ONNX Runtime library " + tindrelow::quote(name) + " is version " + rt.version +
                          ", which does not offer API version " + std::to_string(kApiVersion) +
                          "; version 1.24 or later is needed");
  }
  return rt;
}

namespace {

// Function-local statics are built on first use, so the order of static initialization does not
// matter.
std::mutex& shipped_mutex() {
  static std::mutex m;
  return m;
}
std::string& shipped_path() {
  static std::string p;
  return p;
}

}  // namespace

// Has no effect once shared_runtime has succeeded, because the path is not read again.
void use_shipped_library(std::string path) {
  std::lock_guard lock(shipped_mutex());
  shipped_path() = std::move(path);
}

std::string runtime_library_path() {
  // A variable set to an empty string still wins over the shipped copy: the empty answer makes
  // open_runtime use kDefaultLibrary.
  if (const char* env_path = std::getenv("ORT_DYLIB_PATH")) return env_path;
  std::lock_guard lock(shipped_mutex());
  return shipped_path();
}

tindrelow::Result<const Runtime*> shared_runtime() {
  // Created once and never released: sessions may outlive any static destructor.
  static std::mutex mutex;
  static Runtime* shared = nullptr;
  // Held while the library is opened, so simultaneous first callers wait and then share one
  // runtime.
  std::lock_guard lock(mutex);
  if (shared) return static_cast<const Runtime*>(shared);

  auto opened = open_runtime(runtime_library_path());
  if (!opened) return tindrelow::err(opened.error());
  Runtime rt = std::move(*opened);
  const OrtApi* api = rt.api;
  if (std::string e = status_text(api, api->CreateEnvWithCustomLogger(runtime_logger, nullptr,
                                                                       ORT_LOGGING_LEVEL_WARNING, "tindrelow", &rt.env));
      !e.empty()) {
    return tindrelow::err(e);
  }
  if (std::string e = status_text(api, api->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &rt.cpu));
      !e.empty()) {
    api->ReleaseEnv(rt.env);
    return tindrelow::err(e);
  }
  // Published only when complete, so a failed setup leaves the pointer null for the next try.
  shared = new Runtime(std::move(rt));
  return static_cast<const Runtime*>(shared);
}

}  // namespace speech_model::onnx
