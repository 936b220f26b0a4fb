// The tray as desktops show it today, with the real program: a StatusNotifierWatcher stand-in of
// this test's own on a private session bus (it speaks the watcher's D-Bus interface and says a
// host shows the items) sees the program's item register, reads its title, icon and tooltip and
// its menu over the dbusmenu protocol, and clicks as a host does: "Settings" and the primary
// activation show the settings window on the X display, a restarted watcher gets the item again,
// and "Quit Tindrelow" ends the program with status 0. Without any tray, closing the settings
// window ends the program; a panel that starts after the program still gets the item.
#include <gtest/gtest.h>
#include <gio/gio.h>

#include <chrono>
#include <string>
#include <vector>

#include "app_config/app_config.hpp"
#include "common/fs.hpp"
#include "support/desktop_session.hpp"
#include "support/status_notifier_watcher.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::DesktopSession;
using testing_support::wait_exit;
using testing_support::Watcher;

struct Program {
  DesktopSession& s;
  pid_t pid = -1;
  std::filesystem::path log;

  explicit Program(DesktopSession& session) : s(session), log(session.tmp.path() / "tindrelow.log") {
    pid = s.spawn({std::string(TINDRELOW_BINARY_DIR) + "/tindrelow"}, log);
  }
  ~Program() {
    if (pid > 0 && !wait_exit(pid, 0ms)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string text() const {
    auto t = tindrelow::read_file(log);
    return t ? *t : "";
  }
};

TEST(Tray, TheStatusNotifierItemRegistersAndItsMenuDrivesTheProgram) {
  DesktopSession s;
  ASSERT_TRUE(s.x_up) << "no X server or window manager";
  ASSERT_TRUE(s.start_bus()) << "no session bus";
  auto watcher_now = std::make_unique<Watcher>(s.env["DBUS_SESSION_BUS_ADDRESS"]);
  Watcher& watcher = *watcher_now;
  Program app(s);

  ASSERT_TRUE(s.wait_for([&] { return !watcher.item_name.empty(); }, 30s, Watcher::serve))
      << "the item did not register\n" << app.text();
  EXPECT_EQ(watcher.item_string("Title"), "Tindrelow");
  EXPECT_EQ(watcher.item_string("Id"), "tindrelow-tray");
  EXPECT_EQ(watcher.item_string("Status"), "Active");

  // The icon is the compiled-in image, as ARGB in network byte order.
  const app_config::Icon& icon = app_config::default_window_icon();
  std::vector<uint8_t> argb;
  for (size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    argb.insert(argb.end(), {icon.rgba[i + 3], icon.rgba[i], icon.rgba[i + 1], icon.rgba[i + 2]});
  }
  GVariant* pixmaps = watcher.item_property("IconPixmap");
  ASSERT_TRUE(pixmaps && g_variant_n_children(pixmaps) == 1);
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  gsize n = 0;
  const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  EXPECT_EQ(width, static_cast<gint32>(icon.width));
  EXPECT_EQ(height, static_cast<gint32>(icon.height));
  EXPECT_EQ(std::vector<uint8_t>(data, data + n), argb);
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);

  GVariant* tooltip = watcher.item_property("ToolTip");
  ASSERT_TRUE(tooltip && g_variant_is_of_type(tooltip, G_VARIANT_TYPE("(sa(iiay)ss)")));
  const gchar* tip = nullptr;
  g_variant_get_child(tooltip, 2, "&s", &tip);
  EXPECT_STREQ(tip, "Tindrelow — hold your hotkey to dictate");
  g_variant_unref(tooltip);

  GVariant* is_menu = watcher.item_property("ItemIsMenu");
  ASSERT_TRUE(is_menu);
  EXPECT_FALSE(g_variant_get_boolean(is_menu)) << "a left click would open the menu";
  g_variant_unref(is_menu);
  const std::string menu = testing_support::menu_path(watcher);
  ASSERT_FALSE(menu.empty());

  const auto items = testing_support::menu_items(watcher, menu);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].second, "Settings");
  EXPECT_EQ(items[1].second, "Quit Tindrelow");

  // With the icon shown, closing the settings window hides it; "Settings" brings it back, and so
  // does the primary activation (the host's left click).
  std::string main_id;
  ASSERT_TRUE(s.wait_for([&] { return s.viewable(main_id = s.window("main")); }, 30s, Watcher::serve));
  s.close(main_id);
  ASSERT_TRUE(s.wait_for([&] { return !s.viewable(main_id); }, 20s, Watcher::serve));
  EXPECT_FALSE(wait_exit(app.pid, 300ms)) << app.text();
  testing_support::click(watcher, menu, items[0].first);
  EXPECT_TRUE(s.wait_for([&] { return s.viewable(main_id); }, 20s, Watcher::serve)) << "Settings did not show it";

  s.close(main_id);
  ASSERT_TRUE(s.wait_for([&] { return !s.viewable(main_id); }, 20s, Watcher::serve));
  GVariant* r = watcher.call(watcher.item_name, watcher.item_path, "org.kde.StatusNotifierItem", "Activate",
                             g_variant_new("(ii)", 10, 10), nullptr);
  if (r) g_variant_unref(r);
  EXPECT_TRUE(s.wait_for([&] { return s.viewable(main_id); }, 20s, Watcher::serve)) << "Activate did not show it";

  // The panel restarts: the item registers with the new watcher.
  watcher_now.reset();
  watcher_now = std::make_unique<Watcher>(s.env["DBUS_SESSION_BUS_ADDRESS"]);
  ASSERT_TRUE(s.wait_for([&] { return !watcher_now->item_name.empty(); }, 30s, Watcher::serve))
      << "the item did not register again\n" << app.text();

  testing_support::click(*watcher_now, menu, items[1].first);
  std::optional<int> status;
  EXPECT_TRUE(s.wait_for([&] { return (status = wait_exit(app.pid, 0ms)).has_value(); }, 20s, Watcher::serve));
  EXPECT_EQ(status, std::optional<int>(0)) << app.text();
  app.pid = -1;
  EXPECT_NE(app.text().find(", tray: status-notifier"), std::string::npos) << app.text();
}

TEST(Tray, WithoutAnyTrayClosingTheSettingsWindowQuits) {
  DesktopSession s;
  ASSERT_TRUE(s.x_up) << "no X server or window manager";
  ASSERT_TRUE(s.start_bus()) << "no session bus";  // a bus, but no watcher on it and no X tray
  Program app(s);
  std::string main_id;
  ASSERT_TRUE(s.wait_for([&] { return s.viewable(main_id = s.window("main")); }, 30s)) << app.text();
  ASSERT_TRUE(s.wait_for([&] { return app.text().find(" registered OK") != std::string::npos; }, 30s)) << app.text();
  EXPECT_NE(app.text().find(", tray: none"), std::string::npos) << app.text();
  s.close(main_id);
  EXPECT_EQ(wait_exit(app.pid, 20s), std::optional<int>(0)) << app.text();
  app.pid = -1;
}

TEST(Tray, APanelThatStartsAfterTheProgramStillGetsTheItem) {
  DesktopSession s;
  ASSERT_TRUE(s.x_up) << "no X server or window manager";
  ASSERT_TRUE(s.start_bus()) << "no session bus";
  Program app(s);
  std::string main_id;
  ASSERT_TRUE(s.wait_for([&] { return s.viewable(main_id = s.window("main")); }, 30s)) << app.text();
  ASSERT_TRUE(s.wait_for([&] { return app.text().find(", tray: none") != std::string::npos; }, 30s))
      << app.text();

  // As at login: the panel's watcher comes up a moment after the program.
  Watcher watcher(s.env["DBUS_SESSION_BUS_ADDRESS"]);
  ASSERT_TRUE(s.wait_for([&] { return !watcher.item_name.empty(); }, 30s, Watcher::serve)) << app.text();
  EXPECT_TRUE(s.wait_for(
      [&] { return app.text().find("[tindrelow] tray: status-notifier (found after start)") != std::string::npos; },
      20s, Watcher::serve))
      << app.text();
  s.close(main_id);
  ASSERT_TRUE(s.wait_for([&] { return !s.viewable(main_id); }, 20s, Watcher::serve));
  EXPECT_FALSE(wait_exit(app.pid, 300ms)) << "closing the settings window quit although the icon shows";
  ASSERT_TRUE(testing_support::click_item(watcher, "Quit Tindrelow"));
  std::optional<int> status;
  EXPECT_TRUE(s.wait_for([&] { return (status = wait_exit(app.pid, 0ms)).has_value(); }, 20s, Watcher::serve));
  EXPECT_EQ(status, std::optional<int>(0)) << app.text();
  app.pid = -1;
}

}  // namespace
