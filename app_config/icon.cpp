// The default window icon, also the tray icon: the program's icon drawn at 32 x 32 at compile
// time into static pixel data, so nothing is decoded at run time.
#include <array>
#include <cstdint>

#include "app_config/app_config.hpp"
#include "app_config/icon_drawing.hpp"

namespace app_config {
namespace {

constexpr int kSize = 32;

constexpr std::array<uint8_t, kSize * kSize * 4> draw() {
  std::array<uint8_t, kSize * kSize * 4> px{};
  draw_icon(kSize, px);
  return px;
}

constexpr auto kPixels = draw();

}  // namespace

const Icon& default_window_icon() {
  static const Icon icon{kSize, kSize, kPixels};
  return icon;
}

}  // namespace app_config
