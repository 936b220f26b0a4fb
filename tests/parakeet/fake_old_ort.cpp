// Stands in for an ONNX Runtime older than 1.24: it has the entry point, but refuses API 24.
#include <onnxruntime_c_api.h>

namespace {

const OrtApi* ORT_API_CALL get_api(uint32_t) NO_EXCEPTION { return nullptr; }
const char* ORT_API_CALL version_string() NO_EXCEPTION { return "1.23.2"; }
const OrtApiBase kBase = {get_api, version_string};

}  // namespace

extern "C" ORT_EXPORT const OrtApiBase* ORT_API_CALL OrtGetApiBase(void) NO_EXCEPTION { return &kBase; }
