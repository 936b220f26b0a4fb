#pragma once
// Window operations of the core: the bar shown and hidden by the recording, the settings window
// brought forward, the guide opened. Every request goes to the shell by window label; a missing
// window or a failed request is skipped unless an operation says otherwise.
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "lib/ports.hpp"

namespace lib {

class App;

// Margins of the default bar place from the primary monitor's right and bottom edges.
inline constexpr int32_t kBarRightMargin = 28;
inline constexpr int32_t kBarBottomMargin = 70;
// A saved place is used only when at least this much of the bar (or all of it, if smaller) lies
// on one monitor; otherwise the bar could not be seen or grabbed.
inline constexpr int32_t kBarMinVisible = 24;

struct BarPlacementInput {
  std::optional<int32_t> saved_x, saved_y;
  // The primary monitor; nullopt when there is none or the request failed.
  std::optional<Monitor> primary;
  // The bar's outer size; nullopt when the request failed.
  std::optional<Size> bar_size;
  // Every monitor; empty when they could not be listed (then a saved place is trusted).
  std::vector<Monitor> monitors;
};

// Where show_bar puts the bar (physical pixels), or nullopt to leave it where it is.
std::optional<Position> bar_placement(const BarPlacementInput& in);

void show_bar(App& app);
void hide_bar(App& app);
void show_main(App& app);

// Commands.
tindrelow::Result<tindrelow::Json> open_guide(App& app);
tindrelow::Result<tindrelow::Json> bar_toggle_settings(App& app);
tindrelow::Result<tindrelow::Json> permission_status(App& app);
tindrelow::Result<tindrelow::Json> open_privacy_settings(App& app, const std::string& pane);

// The address open_privacy_settings hands to the system for a pane argument.
std::string privacy_pane_address(const std::string& pane);

}  // namespace lib
