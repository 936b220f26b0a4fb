/*
 * Checks what the build tree and an install from it put on disk. One test reads the icon files the
 * app configuration lists straight from the build directory; the other runs CMake's install step
 * into prefixes inside a temporary folder and inspects the resulting tree. Both need a finished
 * build, since nothing here builds one. The helpers run shell commands, quote paths for them, and
 * pick sizes and values out of the files found.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app_config/app_config.hpp"
#include "common/fs.hpp"
#include "support/temp_dir.hpp"
#include "ui/web_assets.hpp"

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

const fs::path kBuild = TINDRELOW_BINARY_DIR;
const std::string kId = std::string(app_config::kIdentifier);

// Runs a command; answers its exit status and what it printed.
int run(const std::string& cmd, std::string& output) {
  output.clear();
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  // This is the wait status, not the bare exit code: 0 means success, but an exit code of 1
  // arrives as 256.
  return ::pclose(p);
}

std::string quoted(const fs::path& p) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
  // one and reopens it: Tom's becomes 'Tom'\''s'.
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The width and height a PNG file's header gives; 0 x 0 when it is no PNG.
std::pair<uint32_t, uint32_t> png_size(const fs::path& p) {
  auto data = tindrelow::read_file(p);
  // 24 bytes reach just past the height field, so the reads below stay in bounds.
  if (!data || data->size() < 24 || data->compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto be = [&](size_t at) {
    uint32_t v = 0;
    // Big-endian: bytes 0, 0, 1, 0 give 256. The cast keeps bytes from 0x80 up from being
    // sign-extended.
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>((*data)[at + i]);
    return v;
  };
  return {be(16), be(20)};
}

std::string entry_value(const std::string& entry, const std::string& key) {
  const std::string prefix = "\n" + key + "=";
  auto at = ("\n" + entry).find(prefix);
  if (at == std::string::npos) return {};
  // The search text has one extra leading newline, hence the minus one. For "Icon=a", the prefix
  // is 6 long and found at 0, so the value starts at 5.
  auto start = at + prefix.size() - 1;
  return entry.substr(start, entry.find('\n', start) - start);
}

}  // namespace

TEST(Install, TheIconsTheConfigurationListsAreDrawnByTheBuild) {
  auto ctx = app_config::build_app_context(web_assets::embedded());
  ASSERT_TRUE(ctx);
  ASSERT_FALSE(ctx->bundle_icons.empty());
  for (const auto& name : ctx->bundle_icons) {
    const fs::path file = kBuild / "app_config" / name;
    auto data = tindrelow::read_file(file);
    ASSERT_TRUE(data) << name << " is listed but not made";
    if (name == "icons/icon.ico") {
      // The explicit length is needed because the literal starts with a zero byte.
      EXPECT_EQ(data->substr(0, 4), std::string("\0\0\1\0", 4)) << name;
    } else if (name == "icons/icon.icns") {
      EXPECT_EQ(data->substr(0, 4), "icns") << name;
    } else {
      // Skips "icons/" and stoul stops at the first non-digit, so "icons/32x32.png" gives 32.
      const uint32_t side = name.ends_with("@2x.png") ? 256 : static_cast<uint32_t>(std::stoul(name.substr(6)));
      EXPECT_EQ(png_size(file), std::make_pair(side, side)) << name;
    }
  }
}

TEST(Install, GivesTheProgramAMenuEntryAndThemeIcons) {
  TempDir dir;
  // A prefix as a user's home may hold one: with a space and a quote in it.
  for (const fs::path& prefix : {dir / "usr", dir / "Tom's programs" / "local"}) {
    std::string out;
    ASSERT_EQ(run(std::string(TINDRELOW_CMAKE) + " --install " + quoted(kBuild) + " --prefix " + quoted(prefix), out), 0)
        << out;

    // The program in its own folder with its resources, and a link to it under bin/.
    const fs::path program = prefix / "bin" / "tindrelow";
    ASSERT_TRUE(fs::is_symlink(program)) << out;
    EXPECT_EQ(fs::canonical(program), fs::canonical(prefix / "lib" / "tindrelow" / "tindrelow"));
    EXPECT_EQ(::access(program.c_str(), X_OK), 0);
    EXPECT_TRUE(fs::exists(prefix / "lib" / "tindrelow" / "vendor" / "onnxruntime" / "libonnxruntime.so.1"));

    const fs::path desktop = prefix / "share" / "applications" / (kId + ".desktop");
    auto entry = tindrelow::read_file(desktop);
    ASSERT_TRUE(entry) << out;
    std::string validated;
    EXPECT_EQ(run("desktop-file-validate " + quoted(desktop), validated), 0) << validated;
    // run() merges stderr into the output, so remarks that leave the status at 0 still fail here.
    EXPECT_EQ(validated, "") << "no error, warning or hint";
    EXPECT_EQ(entry_value(*entry, "Icon"), kId);
    // Quoted as an argument of a desktop entry: here the path needs no escapes.
    EXPECT_EQ(entry_value(*entry, "Exec"), "\"" + fs::absolute(program).string() + "\"");

    for (int side : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
      const std::string size = std::to_string(side) + "x" + std::to_string(side);
      const fs::path icon = prefix / "share" / "icons" / "hicolor" / size / "apps" / (kId + ".png");
      // A missing icon reads as 0 x 0 and fails too.
      EXPECT_EQ(png_size(icon), std::make_pair(static_cast<uint32_t>(side), static_cast<uint32_t>(side))) << icon;
    }
  }
}
