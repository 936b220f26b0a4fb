/*
 * Places, shows and hides the app's windows and answers the commands about them and about
 * permissions. show_bar gathers the saved place, the bar's size and the monitors, and leaves the
 * choice to bar_placement, which makes no window requests itself. Window requests whose failure
 * can be tolerated have their result dropped, so one failing does not stop those after it.
 */
#include "lib/windows.hpp"

#include <algorithm>

#include "lib/app.hpp"
#include "lib/app_state.hpp"

namespace lib {
namespace {

// Length shared by two half-open ranges; ranges that are apart give a negative difference, which
// becomes 0.
int64_t overlap(int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
  return std::max<int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
}

bool visible_on_some_monitor(Position at, std::optional<Size> bar, const std::vector<Monitor>& monitors) {
  for (const auto& m : monitors) {
    const int64_t mx0 = m.position.x, my0 = m.position.y;
    const int64_t mx1 = mx0 + m.size.width, my1 = my0 + m.size.height;
    if (!bar) {
      // Without the bar's size only its corner can be judged.
      if (at.x >= mx0 && at.x < mx1 && at.y >= my0 && at.y < my1) return true;
      continue;
    }
    // The floor of 1 keeps a bar of zero width from passing with no overlap. For a 200 wide bar at
    // x 1900 on a monitor ending at 1920, the overlap is 20, less than the 24 needed, so this
    // monitor does not count.
    const int64_t need_w = std::min<int64_t>(kBarMinVisible, std::max(bar->width, 1));
    const int64_t need_h = std::min<int64_t>(kBarMinVisible, std::max(bar->height, 1));
    if (overlap(at.x, int64_t{at.x} + bar->width, mx0, mx1) >= need_w &&
        overlap(at.y, int64_t{at.y} + bar->height, my0, my1) >= need_h) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<Position> bar_placement(const BarPlacementInput& in) {
  if (in.saved_x && in.saved_y) {
    Position saved{*in.saved_x, *in.saved_y};
    if (in.monitors.empty() || visible_on_some_monitor(saved, in.bar_size, in.monitors)) return saved;
    // A place on no monitor (a display was unplugged or rearranged) counts as none saved.
  }
  if (!in.primary || !in.bar_size) return std::nullopt;
  // Signed 32-bit arithmetic; the monitor's own origin is not added.
  const int64_t x = int64_t{in.primary->size.width} - in.bar_size->width - kBarRightMargin;
  const int64_t y = int64_t{in.primary->size.height} - in.bar_size->height - kBarBottomMargin;
  // A 300x60 bar on a 1920x1080 monitor goes to 1592, 950. A bar too large for the monitor would
  // give a negative place, so it starts at 0 instead.
  return Position{static_cast<int32_t>(std::clamp<int64_t>(x, 0, INT32_MAX)),
                  static_cast<int32_t>(std::clamp<int64_t>(y, 0, INT32_MAX))};
}

void show_bar(App& app) {
  auto& w = app.windows();
  if (!w.exists("bar")) return;
  BarPlacementInput in;
  if (auto state = app.state()) {
    // The settings lock ends with this block, so it is not held during the window requests below.
    auto s = state->settings.lock();
    in.saved_x = s->bar_x;
    in.saved_y = s->bar_y;
  }
  if (auto primary = w.primary_monitor(); primary.ok()) in.primary = *primary;
  if (auto size = w.outer_size("bar"); size.ok()) in.bar_size = *size;
  if (in.saved_x && in.saved_y) {
    if (auto all = w.available_monitors(); all.ok()) in.monitors = *all;
  }
  // Moved before it is shown, so the bar does not first appear at its old place.
  if (auto at = bar_placement(in)) (void)w.set_outer_position("bar", *at);
  (void)w.set_always_on_top("bar", true);
  (void)w.set_visible_on_all_workspaces("bar", true);
  (void)w.show("bar");
}

void hide_bar(App& app) { (void)app.windows().hide("bar"); }

void show_main(App& app) {
  auto& w = app.windows();
  if (!w.exists("main")) return;
  (void)w.show("main");
  (void)w.unminimize("main");
  (void)w.set_focus("main");
}

tindrelow::Result<tindrelow::Json> open_guide(App& app) {
  auto& w = app.windows();
  if (!w.exists("guide")) return tindrelow::err("guide window missing");
  // A failed show is the one window request reported to the caller; the guide may still open
  // without being unminimized or focused.
  if (auto shown = w.show("guide"); !shown) return tindrelow::err(shown.error());
  (void)w.unminimize("guide");
  (void)w.set_focus("guide");
  return tindrelow::Json(nullptr);
}

tindrelow::Result<tindrelow::Json> bar_toggle_settings(App& app) {
  auto& w = app.windows();
  if (!w.exists("main")) return tindrelow::Json(nullptr);
  auto visible = w.is_visible("main");
  bool shown_plain = visible.ok() && *visible;
  // A minimized window counts as not shown, so the toggle brings it forward instead of hiding it.
  // If the visibility request fails the window is shown; if the minimized request fails it is
  // taken as not minimized.
  if (shown_plain) {
    auto minimized = w.is_minimized("main");
    shown_plain = !(minimized.ok() && *minimized);
  }
  if (shown_plain) {
    (void)w.hide("main");
  } else {
    show_main(app);
  }
  return tindrelow::Json(nullptr);
}

tindrelow::Result<tindrelow::Json> permission_status(App& app) {
  auto* p = app.ports().permissions.get();
  tindrelow::Json out = tindrelow::Json::object();
  // Without a permissions port the answer is still complete: "denied" here and "undetermined" for
  // the microphone.
  out["accessibility"] = p && p->accessibility_trusted(false) ? "granted" : "denied";
  out["microphone"] = p ? p->mic_status() : "undetermined";
  out["relevant"] = true;
  return out;
}

std::string privacy_pane_address(const std::string& pane) {
  // Any pane other than "microphone", an empty one included, leads to the accessibility page.
  const char* id = pane == "microphone" ? "Privacy_Microphone" : "Privacy_Accessibility";
  return std::string("x-apple.systempreferences:com.apple.preference.security?") + id;
}

tindrelow::Result<tindrelow::Json> open_privacy_settings(App& app, const std::string& pane) {
  if (!app.ports().permissions) return tindrelow::err("no system settings to open on this desktop");
  if (auto started = app.ports().permissions->open_system_settings(privacy_pane_address(pane)); !started) {
    return tindrelow::err(started.error());
  }
  return tindrelow::Json(nullptr);
}

}  // namespace lib
