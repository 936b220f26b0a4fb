// Build tool: draws the program's icon and writes the icon files of the application configuration
// and of the desktop's icon theme.
//
//   tindrelow_make_icons OUT_DIR
//
// writes OUT_DIR/icons/32x32.png, 128x128.png, 128x128@2x.png (256 x 256), icon.ico and icon.icns,
// and OUT_DIR/hicolor/NxN/apps/ICON.png for the theme sizes.
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_config/app_config.hpp"
#include "app_config/icon_drawing.hpp"

namespace fs = std::filesystem;

namespace {

std::string png(int size) {
  std::vector<uint8_t> rgba(static_cast<size_t>(size) * static_cast<size_t>(size) * 4);
  app_config::draw_icon(size, rgba);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(size);
  image.height = static_cast<png_uint_32>(size);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t bytes = 0;
  if (!png_image_write_to_memory(&image, nullptr, &bytes, 0, rgba.data(), 0, nullptr)) return {};
  std::string out(bytes, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &bytes, 0, rgba.data(), 0, nullptr)) return {};
  out.resize(bytes);
  return out;
}

void put_le(std::string& s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_be(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A Windows icon whose images are PNG data.
std::string ico(const std::vector<int>& sizes) {
  std::string head, data;
  put_le(head, 0, 2);
  put_le(head, 1, 2);  // an icon
  put_le(head, static_cast<uint32_t>(sizes.size()), 2);
  size_t offset = 6 + 16 * sizes.size();
  for (int size : sizes) {
    const std::string image = png(size);
    head.push_back(static_cast<char>(size >= 256 ? 0 : size));  // 0 stands for 256
    head.push_back(static_cast<char>(size >= 256 ? 0 : size));
    head.push_back(0);  // no palette
    head.push_back(0);
    put_le(head, 1, 2);   // colour planes
    put_le(head, 32, 2);  // bits per pixel
    put_le(head, static_cast<uint32_t>(image.size()), 4);
    put_le(head, static_cast<uint32_t>(offset + data.size()), 4);
    data += image;
  }
  return head + data;
}

// An Apple icon whose images are PNG data, under their types by size.
std::string icns(const std::vector<std::pair<const char*, int>>& types) {
  std::string body;
  for (const auto& [type, size] : types) {
    const std::string image = png(size);
    body += type;
    put_be(body, static_cast<uint32_t>(8 + image.size()));
    body += image;
  }
  std::string out = "icns";
  put_be(out, static_cast<uint32_t>(8 + body.size()));
  return out + body;
}

bool write(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (bytes.empty() || !out) {
    std::fprintf(stderr, "tindrelow_make_icons: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tindrelow_make_icons OUT_DIR\n");
    return 2;
  }
  const fs::path out = argv[1];
  bool ok = write(out / "icons" / "32x32.png", png(32)) && write(out / "icons" / "128x128.png", png(128)) &&
            write(out / "icons" / "128x128@2x.png", png(256)) &&
            write(out / "icons" / "icon.ico", ico({16, 24, 32, 48, 64, 256})) &&
            write(out / "icons" / "icon.icns", icns({{"icp4", 16}, {"icp5", 32}, {"icp6", 64}, {"ic07", 128},
                                                     {"ic08", 256}, {"ic09", 512}}));
  const std::string name = std::string(app_config::kIdentifier) + ".png";
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
    const std::string dir = std::to_string(size) + "x" + std::to_string(size);
    ok = ok && write(out / "hicolor" / dir / "apps" / name, png(size));
  }
  return ok ? 0 : 1;
}
