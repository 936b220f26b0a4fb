// The default window icon, also the tray icon: a square with curved corners in the accent colour
// with a microphone in the panel colour. Drawn at compile time into static pixel data, so nothing
// is decoded at run time.
#include <array>
#include <cstdint>

#include "app_config/app_config.hpp"

namespace app_config {
namespace {

constexpr int kSize = 32;
constexpr uint8_t kAccent[3] = {0xff, 0x7a, 0x18};
constexpr uint8_t kPanel[3] = {0x17, 0x17, 0x1c};

// Coverage of pixel (x, y) by a rounded rectangle, sampled 4 x 4 times, 0..16.
constexpr int rounded_rect_cover(int x, int y, int x0, int y0, int x1, int y1, int r) {
  int hits = 0;
  for (int sy = 0; sy < 4; ++sy) {
    for (int sx = 0; sx < 4; ++sx) {
      // sample positions in quarter pixels
      int px = x * 8 + sx * 2 + 1, py = y * 8 + sy * 2 + 1;
      int ax = x0 * 8, ay = y0 * 8, bx = x1 * 8, by = y1 * 8, rr = r * 8;
      if (px < ax || px >= bx || py < ay || py >= by) continue;
      int cx = px < ax + rr ? ax + rr : (px >= bx - rr ? bx - rr : px);
      int cy = py < ay + rr ? ay + rr : (py >= by - rr ? by - rr : py);
      int dx = px - cx, dy = py - cy;
      if (dx * dx + dy * dy <= rr * rr) ++hits;
    }
  }
  return hits;
}

constexpr bool in_microphone(int x, int y) {
  // capsule head
  if (rounded_rect_cover(x, y, 12, 6, 20, 19, 4) >= 8) return true;
  // cradle: a U around the lower half of the head
  bool outer = rounded_rect_cover(x, y, 9, 10, 23, 23, 7) >= 8;
  bool inner = rounded_rect_cover(x, y, 11, 8, 21, 21, 5) >= 8;
  if (outer && !inner && y >= 14) return true;
  // stem and foot
  if (x >= 15 && x <= 16 && y >= 22 && y <= 24) return true;
  if (x >= 12 && x <= 19 && y >= 25 && y <= 26) return true;
  return false;
}

constexpr std::array<uint8_t, kSize * kSize * 4> draw() {
  std::array<uint8_t, kSize * kSize * 4> px{};
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      int cover = rounded_rect_cover(x, y, 0, 0, kSize, kSize, 7);
      auto i = static_cast<size_t>((y * kSize + x) * 4);
      const uint8_t* c = in_microphone(x, y) ? kPanel : kAccent;
      px[i] = c[0];
      px[i + 1] = c[1];
      px[i + 2] = c[2];
      px[i + 3] = static_cast<uint8_t>(cover * 255 / 16);
    }
  }
  return px;
}

constexpr auto kPixels = draw();

}  // namespace

const Icon& default_window_icon() {
  static const Icon icon{kSize, kSize, kPixels};
  return icon;
}

}  // namespace app_config
