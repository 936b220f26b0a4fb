#include "lib/engine_start.hpp"

#include <cstdlib>
#include <system_error>

#include "common/log.hpp"
#include "lib/app.hpp"

namespace lib {

void point_ort_at_bundled_dylib(App& app) {
  if (std::getenv("ORT_DYLIB_PATH") != nullptr) return;
  if (!app.ports().paths) return;
  auto dir = app.ports().paths->resource_dir();
  if (!dir) return;
  auto lib = *dir / kBundledOrtLibrary;
  std::error_code ec;
  if (!std::filesystem::exists(lib, ec)) return;
  ::setenv("ORT_DYLIB_PATH", lib.c_str(), 0);
  tindrelow::log_line("ORT_DYLIB_PATH -> " + lib.string());
}

// TEMPORARY, until engine choice and loading arrive with the engine work: no engine can be
// loaded, so say so instead of pretending; setup drops the error and recording then reports that
// no model is loaded.
tindrelow::Status load_active_engine(App&) {
  return tindrelow::err("speech engines are not available in this build yet");
}

}  // namespace lib
