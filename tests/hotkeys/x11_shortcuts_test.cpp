// The X11 shortcut service against a real X server: keys typed with xdotool (XTest) reach the
// handler on the GTK main loop, and a combination another client holds is refused.
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Status) that clash with its names.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>
#undef Status

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hotkeys/global_shortcuts_x11.hpp"

namespace {

using namespace std::chrono_literals;

struct Event {
  hotkeys::Hotkey hotkey;
  bool pressed;
};

hotkeys::Hotkey parse(const char* text) {
  auto h = hotkeys::parse_hotkey(text);
  EXPECT_TRUE(h.ok()) << h.error();
  return *h;
}

// Runs the shell command on a worker while the main loop keeps serving X events, then serves
// them a little longer so that the last events arrive.
void run_while_serving(const std::string& command) {
  std::atomic<bool> done{false};
  int status = 0;
  std::thread worker([&] {
    status = std::system(command.c_str());
    done = true;
  });
  while (!done) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  worker.join();
  auto until = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(status, 0) << command;
}

// Key grabs are answered before the registration returns.
tindrelow::Status register_now(hotkeys::GlobalShortcuts& service, const hotkeys::Hotkey& hotkey) {
  std::optional<tindrelow::Status> answer;
  service.register_hotkey(hotkey, [&](tindrelow::Status s) { answer = std::move(s); });
  if (!answer) return tindrelow::err("no answer before register_hotkey returned");
  return *answer;
}

class X11Shortcuts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs an X display (DISPLAY)"; }

  void SetUp() override {
    service = hotkeys::make_x11_global_shortcuts();
    service->set_handler([this](const hotkeys::Hotkey& h, bool pressed) { events.push_back({h, pressed}); });
  }

  std::unique_ptr<hotkeys::GlobalShortcuts> service;
  std::vector<Event> events;
};

TEST_F(X11Shortcuts, HeldComboIsOnePressAndOneRelease) {
  const hotkeys::Hotkey combo = parse("Ctrl+Shift+H");
  ASSERT_TRUE(register_now(*service, combo).ok());

  struct Case {
    const char* name;
    const char* xdotool;  // the arguments of one xdotool call
  };
  const Case cases[] = {
      {"held 1.5 s", "keydown ctrl+shift+h sleep 1.5 keyup ctrl+shift+h"},
      {"modifiers let go first", "keydown ctrl+shift+h sleep 0.2 keyup ctrl keyup shift sleep 0.2 keyup h"},
      {"with Caps Lock on", "key Caps_Lock keydown ctrl+shift+h sleep 0.8 keyup ctrl+shift+h key Caps_Lock"},
      {"with Num Lock on", "key Num_Lock keydown ctrl+shift+h sleep 0.8 keyup ctrl+shift+h key Num_Lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    run_while_serving(std::string("xdotool ") + c.xdotool);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].hotkey, combo);
    EXPECT_TRUE(events[0].pressed);
    EXPECT_EQ(events[1].hotkey, combo);
    EXPECT_FALSE(events[1].pressed);
  }

  // Other modifiers on the same key are not this hotkey.
  events.clear();
  run_while_serving("xdotool key ctrl+h key ctrl+shift+alt+h");
  EXPECT_TRUE(events.empty());

  ASSERT_TRUE(service->unregister_hotkey(combo).ok());
  EXPECT_FALSE(service->is_registered(combo));
  events.clear();
  run_while_serving("xdotool key ctrl+shift+h");
  EXPECT_TRUE(events.empty());
}

TEST_F(X11Shortcuts, ComboHeldByAnotherClientIsRefusedWhileTheOtherWorks) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  Window root = DefaultRootWindow(other);
  const KeyCode j = XKeysymToKeycode(other, XK_j);
  // The other client holds only the Caps Lock variant: the plain grab that ours takes first
  // succeeds and has to be given back when the next one is refused.
  XGrabKey(other, j, ControlMask | Mod1Mask | LockMask, root, False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  const hotkeys::Hotkey taken = parse("Ctrl+Alt+J");
  auto refused = register_now(*service, taken);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the key combination is already grabbed by another X client");
  EXPECT_FALSE(service->is_registered(taken));

  const hotkeys::Hotkey free_combo = parse("Ctrl+Alt+K");
  ASSERT_TRUE(register_now(*service, free_combo).ok());
  run_while_serving("xdotool key ctrl+alt+k");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].hotkey, free_combo);
  EXPECT_TRUE(events[0].pressed);
  EXPECT_FALSE(events[1].pressed);

  // Nothing of the refused registration is left behind: a third client can take the plain grab.
  XCloseDisplay(other);
  Display* third = XOpenDisplay(nullptr);
  ASSERT_NE(third, nullptr);
  static int grab_error = 0;
  grab_error = 0;
  XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
    grab_error = e->error_code;
    return 0;
  });
  XGrabKey(third, j, ControlMask | Mod1Mask, DefaultRootWindow(third), False, GrabModeAsync, GrabModeAsync);
  XSync(third, False);
  XSetErrorHandler(previous);
  EXPECT_EQ(grab_error, 0);
  XCloseDisplay(third);

  // Once the other client is gone the combination can be had.
  EXPECT_TRUE(register_now(*service, taken).ok());
}

TEST_F(X11Shortcuts, KeyMissingFromTheKeyboardIsRefused) {
  // Xvfb's keymap has no F24.
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const bool has_f24 = XKeysymToKeycode(dpy, XK_F24) != 0;
  XCloseDisplay(dpy);
  if (has_f24) GTEST_SKIP() << "this keymap has F24";
  auto r = register_now(*service, parse("Ctrl+F24"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the keyboard has no F24 key");
}

}  // namespace
