#pragma once
// The program's icon, drawn from its shapes at any size: a square with curved corners in the
// accent colour with a microphone in the panel colour. The window and tray icon is its 32 x 32
// drawing made at compile time; the build draws the installed theme sizes with the same code.
#include <cstddef>
#include <cstdint>
#include <span>

namespace app_config {

namespace icon_drawing {

// The shapes are laid out on a grid of 32 x 32 cells; a pixel of a `size` x `size` drawing is
// sampled 4 x 4 times. Positions are counted in units of 1 / (8 * size) of a cell, so that every
// sample and every edge is a whole number.
inline constexpr int64_t kGrid = 32;
inline constexpr uint8_t kAccent[3] = {0xff, 0x7a, 0x18};
inline constexpr uint8_t kPanel[3] = {0x17, 0x17, 0x1c};

// Coverage of pixel (x, y) by the rounded rectangle (x0, y0)-(x1, y1) with corner radius r, in
// grid cells: 0..16 samples.
constexpr int rounded_rect_cover(int64_t size, int64_t x, int64_t y, int64_t x0, int64_t y0, int64_t x1, int64_t y1,
                                 int64_t r) {
  const int64_t unit = 8 * size;
  const int64_t ax = x0 * unit, ay = y0 * unit, bx = x1 * unit, by = y1 * unit, rr = r * unit;
  int hits = 0;
  for (int64_t sy = 0; sy < 4; ++sy) {
    for (int64_t sx = 0; sx < 4; ++sx) {
      const int64_t px = (x * 8 + sx * 2 + 1) * kGrid, py = (y * 8 + sy * 2 + 1) * kGrid;
      if (px < ax || px >= bx || py < ay || py >= by) continue;
      const int64_t cx = px < ax + rr ? ax + rr : (px >= bx - rr ? bx - rr : px);
      const int64_t cy = py < ay + rr ? ay + rr : (py >= by - rr ? by - rr : py);
      const int64_t dx = px - cx, dy = py - cy;
      if (dx * dx + dy * dy <= rr * rr) ++hits;
    }
  }
  return hits;
}

// Whether the pixel's centre lies in the grid cells [c0, c1) across and [r0, r1) down.
constexpr bool centre_in(int64_t size, int64_t x, int64_t y, int64_t c0, int64_t c1, int64_t r0, int64_t r1) {
  const int64_t unit = 8 * size, cx = (x * 8 + 4) * kGrid, cy = (y * 8 + 4) * kGrid;
  return cx >= c0 * unit && cx < c1 * unit && cy >= r0 * unit && cy < r1 * unit;
}

constexpr bool in_microphone(int64_t size, int64_t x, int64_t y) {
  // capsule head
  if (rounded_rect_cover(size, x, y, 12, 6, 20, 19, 4) >= 8) return true;
  // cradle: a U around the lower half of the head
  const bool outer = rounded_rect_cover(size, x, y, 9, 10, 23, 23, 7) >= 8;
  const bool inner = rounded_rect_cover(size, x, y, 11, 8, 21, 21, 5) >= 8;
  if (outer && !inner && centre_in(size, x, y, 0, kGrid, 14, kGrid)) return true;
  // stem and foot
  return centre_in(size, x, y, 15, 17, 22, 25) || centre_in(size, x, y, 12, 20, 25, 27);
}

}  // namespace icon_drawing

// Straight-alpha RGBA pixels, rows top to bottom, into `rgba` (size * size * 4 bytes).
constexpr void draw_icon(int size, std::span<uint8_t> rgba) {
  using namespace icon_drawing;
  for (int64_t y = 0; y < size; ++y) {
    for (int64_t x = 0; x < size; ++x) {
      const int cover = rounded_rect_cover(size, x, y, 0, 0, kGrid, kGrid, 7);
      const auto i = static_cast<size_t>((y * size + x) * 4);
      const uint8_t* c = in_microphone(size, x, y) ? kPanel : kAccent;
      rgba[i] = c[0];
      rgba[i + 1] = c[1];
      rgba[i + 2] = c[2];
      rgba[i + 3] = static_cast<uint8_t>(cover * 255 / 16);
    }
  }
}

}  // namespace app_config
