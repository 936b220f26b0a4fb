// ORT_DYLIB_PATH naming something that is not a usable ONNX Runtime: the load fails with an
// error text and the process goes on. Kept in its own executable, because once the real library
// is loaded it stays loaded for the life of the process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/fs.hpp"
#include "speech_model/onnx/parakeet.hpp"
#include "support/temp_dir.hpp"

using speech_model::onnx::ParakeetModel;
using speech_model::onnx::Quantization;

namespace {

const std::string kModelDir = std::string(TINDRELOW_BINARY_DIR) + "/fixtures/onnx/parakeet";

std::string load_error() {
  auto m = ParakeetModel::load(kModelDir, Quantization::Int8);
  return m ? std::string("<loaded>") : m.error().display();
}

TEST(OrtLoader, UnusableLibrariesAreErrorsAndNotRemembered) {
  testing_support::TempDir dir;
  const std::string text_file = (dir / "libonnxruntime.so.1").string();
  std::string text;
  for (int i = 0; i < 100; ++i) text += "not a library\n";
  ASSERT_TRUE(tindrelow::write_file(text_file, text));

  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/nonexistent/libonnxruntime.so.1",
       "inference error: cannot load the ONNX Runtime library \"/nonexistent/libonnxruntime.so.1\": "
       "/nonexistent/libonnxruntime.so.1: cannot open shared object file: No such file or directory"},
      {text_file, "inference error: cannot load the ONNX Runtime library \"" + text_file + "\": " + text_file +
                      ": invalid ELF header"},
      {"libm.so.6", "inference error: \"libm.so.6\" is not an ONNX Runtime library (it has no OrtGetApiBase)"},
      {FAKE_OLD_ORT, std::string("inference error: the ONNX Runtime library \"") + FAKE_OLD_ORT +
                         "\" is version 1.23.2, which does not offer API version 24; version 1.24 or later is needed"},
  };
  for (const Case& c : cases) {
    ::setenv("ORT_DYLIB_PATH", c.path.c_str(), 1);
    EXPECT_EQ(load_error(), c.error);
  }

  // A failed attempt leaves nothing behind: the right library loads afterwards.
  ::setenv("ORT_DYLIB_PATH", REAL_ORT, 1);
  EXPECT_EQ(load_error(), "<loaded>");
}

}  // namespace
