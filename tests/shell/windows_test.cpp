// Window operations of the core and the events to the pages, against fake desktop ports.
#include <gtest/gtest.h>

#include "lib/app.hpp"
#include "lib/app_state.hpp"
#include "lib/events.hpp"
#include "lib/windows.hpp"
#include "support/fake_ports.hpp"
#include "ui/web_assets.hpp"

namespace {

using lib::Monitor;
using lib::Position;
using lib::Size;
using Strings = std::vector<std::string>;

// Gives each test its own fake desktop and an app wired to it. Tests act through the lib
// functions, then compare what the desktop recorded. The desktop is declared before the app
// because the app's initialiser calls its ports(), so swapping the two members would use an object
// not yet built.
struct Harness {
  testing_support::FakeDesktop desk;
  lib::App app{desk.ports(), *app_config::build_app_context(web_assets::embedded())};

  // Only needed by tests that read or change settings; the others run on an app with no managed
  // state. The returned pointer shares ownership with the app.
  std::shared_ptr<lib::AppState> with_state(config::Settings s = {}) {
    // The receiving end goes away when this function returns, so no one reads audio commands sent
    // through the state.
    auto [tx, rx] = tindrelow::channel<audio::Cmd>();
    (void)rx;
    auto st = std::make_shared<lib::AppState>(tx, "/nonexistent", std::make_shared<std::atomic<float>>(0.0f), s);
    app.manage(st);
    return st;
  }
};

// The default follows from the expected numbers: x = 1440 - 580 - 28 = 832 and y = 900 - 108 - 70
// = 722. On the 600 wide monitor x would be 600 - 580 - 28 = -8, which is raised to 0. For saved
// positions, 30 visible pixels of width are enough and 10 are not.
TEST(BarPlacement, SavedDefaultAndLostPositions) {
  const Monitor primary{{0, 0}, {1440, 900}, 1.0};
  const Monitor left{{-1920, 0}, {1920, 1080}, 1.0};
  const Size bar{580, 108};
  struct Case {
    const char* what;
    lib::BarPlacementInput in;
    // Empty means that the bar must not be moved at all, which differs from moving it to 0, 0.
    std::optional<Position> want;
  };
  const Case cases[] = {
      {"saved position on the monitor, partly above its top", {100, -20, primary, bar, {primary}}, Position{100, -20}},
      {"saved position on a second monitor left of the primary", {-1500, 300, primary, bar, {primary, left}},
       Position{-1500, 300}},
      {"saved position partly off the edge, enough of it visible", {1440 - 30, 850, primary, bar, {primary}},
       Position{1410, 850}},
      {"default from the monitor size", {std::nullopt, std::nullopt, primary, bar, {primary}}, Position{832, 722}},
      {"only x saved counts as none", {500, std::nullopt, primary, bar, {primary}}, Position{832, 722}},
      {"saved position on no monitor goes to the default", {3000, 2000, primary, bar, {primary}}, Position{832, 722}},
      {"a sliver of the bar on screen is not enough", {1440 - 10, 100, primary, bar, {primary}}, Position{832, 722}},
      {"monitor narrower than the bar plus margin gives x = 0", {std::nullopt, std::nullopt,
                                                                  Monitor{{0, 0}, {600, 900}, 1.0}, bar, {}},
       Position{0, 722}},
      {"monitor origin is not added", {std::nullopt, std::nullopt, Monitor{{1920, 0}, {1440, 900}, 1.0}, bar, {}},
       Position{832, 722}},
      {"no primary monitor: the bar stays put", {std::nullopt, std::nullopt, std::nullopt, bar, {primary}},
       std::nullopt},
      {"no bar size: the bar stays put", {std::nullopt, std::nullopt, primary, std::nullopt, {primary}},
       std::nullopt},
      {"lost position and no primary: the bar stays put", {5000, 5000, std::nullopt, bar, {primary}}, std::nullopt},
      {"monitors unknown: the saved position is trusted", {5000, 5000, primary, bar, {}}, Position{5000, 5000}},
  };
  for (const auto& c : cases) {
    // All cases share one assertion, so the trace is what names the failing one.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lib::bar_placement(c.in), c.want);
  }
}

// The whole log is compared, so an added focus request or a changed order fails the test. take_log
// also empties the log, which lets each later check see only the calls made since the previous
// one.
TEST(Windows, ShowBarPlacesThenRaisesWithoutFocus) {
  Harness h;
  config::Settings s;
  s.bar_x = 40;
  s.bar_y = 50;
  h.with_state(s);
  lib::show_bar(h.app);
  EXPECT_EQ(h.desk.take_log(),
            (Strings{"position bar 40 50", "always_on_top bar true", "all_workspaces bar true", "show bar"}));

  // A position on no monitor (the display it was saved on is gone) is placed as if none were saved.
  h.app.state()->settings.lock()->bar_x = 9000;
  lib::show_bar(h.app);
  EXPECT_EQ(h.desk.take_log().front(), "position bar 832 722");

  // Failing requests are skipped; the bar is still shown.
  h.desk.failing = {"primary_monitor", "always_on_top"};
  // With x unset the default is needed, and that needs the primary monitor, whose lookup now
  // fails; hence no position request. The always_on_top request still appears because the fake
  // logs it even when it fails.
  h.app.state()->settings.lock()->bar_x.reset();
  lib::show_bar(h.app);
  EXPECT_EQ(h.desk.take_log(), (Strings{"always_on_top bar true", "all_workspaces bar true", "show bar"}));

  // Without a bar window, showing and hiding both do nothing and make no request.
  h.desk.windows.erase("bar");
  lib::show_bar(h.app);
  lib::hide_bar(h.app);
  EXPECT_TRUE(h.desk.take_log().empty());
}

TEST(Windows, SettingsWindowAndGuide) {
  Harness h;
  lib::show_main(h.app);
  EXPECT_EQ(h.desk.take_log(), (Strings{"show main", "unminimize main", "focus main"}));

  // The bar's click: visible and not minimised hides; visible but minimised, or hidden, shows.
  struct Case {
    bool visible, minimized;
    std::set<std::string> failing;
    Strings log;
  };
  // The last two rows fix how a failed query is read: an unknown visibility counts as hidden, so
  // the window is shown, while an unknown minimised state counts as not minimised, so the window
  // is hidden.
  const Case clicks[] = {
      {true, false, {}, {"hide main"}},
      {true, true, {}, {"show main", "unminimize main", "focus main"}},
      {false, false, {}, {"show main", "unminimize main", "focus main"}},
      {true, false, {"is_visible"}, {"show main", "unminimize main", "focus main"}},
      {true, false, {"is_minimized"}, {"hide main"}},
  };
  for (const auto& c : clicks) {
    h.desk.windows["main"].visible = c.visible;
    h.desk.windows["main"].minimized = c.minimized;
    // Assigning replaces the whole set, so no failure carries over from the previous case.
    h.desk.failing = c.failing;
    EXPECT_EQ(tindrelow::to_compact(*lib::bar_toggle_settings(h.app)), "null");
    EXPECT_EQ(h.desk.take_log(), c.log);
  }
  h.desk.failing.clear();

  EXPECT_EQ(tindrelow::to_compact(*lib::open_guide(h.app)), "null");
  EXPECT_EQ(h.desk.take_log(), (Strings{"show guide", "unminimize guide", "focus guide"}));
  // Unlike the bar, the guide stops at the first failed request and returns its error, so
  // unminimize and focus are never logged.
  h.desk.failing = {"show"};
  EXPECT_EQ(lib::open_guide(h.app).error(), "show failed");
  EXPECT_EQ(h.desk.take_log(), (Strings{"show guide"}));
  h.desk.windows.erase("guide");
  EXPECT_EQ(lib::open_guide(h.app).error(), "guide window missing");
}

TEST(Windows, PermissionsAndPrivacyPanes) {
  Harness h;
  h.desk.accessibility = false;
  h.desk.mic = "undetermined";
  EXPECT_EQ(tindrelow::to_compact(*lib::permission_status(h.app)),
            R"({"accessibility":"denied","microphone":"undetermined","relevant":true})");
  EXPECT_EQ(h.desk.take_log(), (Strings{"accessibility check"}));

  // The match is exact and case-sensitive: only "microphone" opens the microphone pane, and the
  // other names, even an empty one, fall back to accessibility. The first element spells out
  // std::pair so that the braced ones after it take the same type.
  for (auto [pane, id] : {std::pair{"microphone", "Privacy_Microphone"}, {"Microphone", "Privacy_Accessibility"},
                          {"accessibility", "Privacy_Accessibility"}, {"", "Privacy_Accessibility"}}) {
    EXPECT_TRUE(lib::open_privacy_settings(h.app, pane).ok());
    EXPECT_EQ(h.desk.take_log(), (Strings{std::string("open x-apple.systempreferences:com.apple.preference.security?") + id}));
  }
  h.desk.failing = {"open"};
  EXPECT_EQ(lib::open_privacy_settings(h.app, "microphone").error(), "No such file or directory (os error 2)");
}

// Six calls give four events: the mode and partial text sent after the bar is erased are dropped,
// while the state still goes out.
TEST(Events, StateToAllAndBarEventsOnlyWhileTheBarExists) {
  Harness h;
  lib::emit_state(h.app, "transcribing", "");
  lib::emit_mode(h.app, "listening");
  lib::bar_partial(h.app, "Listening…");
  h.desk.windows.erase("bar");
  lib::emit_mode(h.app, "muted");
  lib::bar_partial(h.app, "gone");
  lib::emit_state(h.app, "error", "paste failed — text is on your clipboard, press Ctrl+V");
  using Ev = std::pair<std::string, std::string>;
  // Payloads are compared as JSON text, so key order matters: "detail" comes before "state". Mode
  // and partial text are bare JSON strings, not objects.
  EXPECT_EQ(h.desk.events, (std::vector<Ev>{
                               {"tindrelow://state", R"({"detail":"","state":"transcribing"})"},
                               {"tindrelow://mode", R"("listening")"},
                               {"tindrelow://partial", "\"Listening…\""},
                               {"tindrelow://state",
                                R"({"detail":"paste failed — text is on your clipboard, press Ctrl+V","state":"error"})"},
                           }));
}

}  // namespace
