/*
 * Keeps the state of a pretend desktop in one FakeDesktop and wraps it in small port objects that
 * hold a reference back to it. A test sets fields or puts names into `failing`, passes ports() to
 * the core, then reads the log, events, typed text and waits. Requests that can fail look up their
 * name at the moment of the call, so a failure can be switched on and off between calls. The ports
 * do not own the desktop, so it has to outlive them all.
 */
#pragma once
// Fake desktop ports for the application core: every request is recorded as one line of text
// ("show bar", "position bar 832 722"), windows keep a little state, and failures can be switched
// on per request, so tests see exactly what the core asked of the desktop and in which order.
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hotkeys/fake_global_shortcuts.hpp"
#include "lib/app.hpp"
#include "lib/ports.hpp"

namespace testing_support {

// The single place where the ports keep state; the classes in detail have none of their own beyond
// the reference to it.
struct FakeDesktop {
  struct Window {
    bool visible = false;
    bool minimized = false;
    lib::Size size{580, 108};
    std::function<bool()> on_close;
  };

  // Not recursive: note() and fails() take it themselves, so a port calls them before locking for
  // its own work.
  std::mutex mu;
  std::vector<std::string> log;  // window, tray, autostart, process and permission requests
  std::vector<std::pair<std::string, std::string>> events;  // (event or "label>event", payload)
  std::map<std::string, Window> windows = initial_windows();

  // The labels here decide which windows exist: a request for another label fails with "window
  // missing" or with the error of its query. Only main starts visible.
  static std::map<std::string, Window> initial_windows() {
    std::map<std::string, Window> w{{"main", {}}, {"bar", {}}, {"guide", {}}};
    w["main"].visible = true;
    return w;
  }
  // A name stays in force until the test removes it; nothing is used up by failing once.
  std::set<std::string> failing;  // "show", "is_visible", "primary_monitor", "tray", "enable", ...
  // An empty value is a successful answer of "no primary monitor", which differs from the error
  // given when "primary_monitor" is in `failing`.
  std::optional<lib::Monitor> primary = lib::Monitor{{0, 0}, {1440, 900}, 1.0};
  std::vector<lib::Monitor> monitors{lib::Monitor{{0, 0}, {1440, 900}, 1.0}};
  std::optional<lib::TraySpec> tray;
  bool tray_shown = true;  // the desktop shows the icon
  // Set by the process port, whose exit() returns to its caller, so the test goes on and can check
  // the code.
  std::optional<int> exit_code;
  bool accessibility = true;
  std::string mic = "granted";
  std::filesystem::path data_dir = "/nonexistent";
  bool data_dir_fails = false;
  // The clipboard's text; nullopt when it holds none (an image, say). Failures: "clipboard_get",
  // "clipboard_set". Every text put on it, in order.
  std::optional<std::string> clipboard;
  std::vector<std::string> clipboard_sets;
  // What the paste keystrokes typed into the application in front: the clipboard's text at each
  // keystroke. "keys" makes the synthesizer fail; "post" drops main-thread tasks unrun.
  std::vector<std::string> typed;
  // Hotkeys: refuse a combination, press and release registered ones (handler set by the test).
  std::shared_ptr<hotkeys::FakeGlobalShortcuts> shortcuts = std::make_shared<hotkeys::FakeGlobalShortcuts>();
  // The fake clock: every wait, in ms. With real_waits each wait also lasts a twentieth of its
  // length for real, so other threads run inside it as they would in a real paste.
  std::vector<long> waits;
  bool real_waits = false;

  void note(std::string line) {
    std::lock_guard g(mu);
    log.push_back(std::move(line));
  }
  bool fails(const std::string& what) {
    std::lock_guard g(mu);
    return failing.count(what) > 0;
  }
  // Hands over the lines gathered since the last call, so a test can check one step at a time.
  std::vector<std::string> take_log() {
    std::lock_guard g(mu);
    auto out = std::move(log);
    // A moved-from vector has no promised content; clearing it makes sure the next lines start
    // from an empty log.
    log.clear();
    return out;
  }

  // Defined below the detail classes, because make_shared needs their full definitions.
  lib::Ports ports();
};

namespace detail {

using tindrelow::err;
using tindrelow::Result;
using tindrelow::Status;

class Windows final : public lib::WindowHost {
 public:
  explicit Windows(FakeDesktop& d) : d_(d) {}
  bool exists(std::string_view l) override { return d_.windows.count(std::string(l)) > 0; }
  Status show(std::string_view l) override { return act("show", l, [](auto& w) { w.visible = true; }); }
  Status hide(std::string_view l) override { return act("hide", l, [](auto& w) { w.visible = false; }); }
  Status unminimize(std::string_view l) override { return act("unminimize", l, [](auto& w) { w.minimized = false; }); }
  Status set_focus(std::string_view l) override { return act("focus", l, [](auto&) {}); }
  Result<bool> is_visible(std::string_view l) override {
    // Checking the label first matters: indexing the map with an unknown one would insert it, and
    // exists() would then say yes.
    if (d_.fails("is_visible") || !exists(l)) return err("is_visible failed");
    return d_.windows[std::string(l)].visible;
  }
  Result<bool> is_minimized(std::string_view l) override {
    if (d_.fails("is_minimized") || !exists(l)) return err("is_minimized failed");
    return d_.windows[std::string(l)].minimized;
  }
  Result<lib::Size> outer_size(std::string_view l) override {
    if (d_.fails("outer_size") || !exists(l)) return err("outer_size failed");
    return d_.windows[std::string(l)].size;
  }
  Status set_outer_position(std::string_view l, lib::Position p) override {
    // The numbers follow the label: moving "bar" to x 832, y 722 logs "position bar 832 722". The
    // position is only logged, not stored in the window.
    return act("position", l, [](auto&) {}, " " + std::to_string(p.x) + " " + std::to_string(p.y));
  }
  Status set_always_on_top(std::string_view l, bool on) override {
    return act("always_on_top", l, [](auto&) {}, on ? " true" : " false");
  }
  Status set_visible_on_all_workspaces(std::string_view l, bool on) override {
    return act("all_workspaces", l, [](auto&) {}, on ? " true" : " false");
  }
  Result<std::optional<lib::Monitor>> primary_monitor() override {
    if (d_.fails("primary_monitor")) return err("primary_monitor failed");
    return d_.primary;
  }
  Result<std::vector<lib::Monitor>> available_monitors() override {
    if (d_.fails("available_monitors")) return err("available_monitors failed");
    return d_.monitors;
  }
  // The address of the map's own entry serves as the handle. Entries of a std::map do not move
  // when others are added, so it stays valid while the entry exists.
  void* native_window(std::string_view l) override { return exists(l) ? &d_.windows[std::string(l)] : nullptr; }
  void on_close_requested(std::string_view l, std::function<bool()> h) override {
    if (exists(l)) d_.windows[std::string(l)].on_close = std::move(h);
  }

 private:
  // The order shows in the log: a missing window leaves no line, while a request set to fail is
  // logged first and then leaves the window's state unchanged.
  template <class F>
  Status act(const std::string& what, std::string_view l, F change, const std::string& extra = "") {
    if (!exists(l)) return err("window missing");
    d_.note(what + " " + std::string(l) + extra);
    if (d_.fails(what)) return err(what + " failed");
    change(d_.windows[std::string(l)]);
    return {};
  }
  FakeDesktop& d_;
};

class Events final : public lib::EventSink {
 public:
  explicit Events(FakeDesktop& d) : d_(d) {}
  void emit(std::string_view e, std::string p) override {
    std::lock_guard g(d_.mu);
    d_.events.emplace_back(std::string(e), std::move(p));
  }
  void emit_to(std::string_view l, std::string_view e, std::string p) override {
    std::lock_guard g(d_.mu);
    // An event "x" sent to "bar" is kept as "bar>x", which tells it apart from the broadcast "x"
    // in the same list.
    d_.events.emplace_back(std::string(l) + ">" + std::string(e), std::move(p));
  }

 private:
  FakeDesktop& d_;
};

// Runs a posted task at once on the calling thread, before post() returns, so a caller must not
// hold a lock that the task needs.
class Inline final : public lib::MainThread {
 public:
  explicit Inline(FakeDesktop& d) : d_(d) {}
  void post(std::function<void()> t) override {
    if (d_.fails("post")) return;  // destroyed unrun
    t();
  }

 private:
  FakeDesktop& d_;
};

class Clipboard final : public inject::Clipboard {
 public:
  explicit Clipboard(FakeDesktop& d) : d_(d) {}
  Result<std::optional<std::string>> get_text() override {
    // Asked before the lock is taken, since fails() locks the same mutex and would otherwise
    // deadlock.
    if (d_.fails("clipboard_get")) return err("the clipboard cannot be read");
    std::lock_guard g(d_.mu);
    return d_.clipboard;
  }
  Status set_text(std::string_view text) override {
    if (d_.fails("clipboard_set")) return err("the clipboard is held by another program");
    std::lock_guard g(d_.mu);
    d_.clipboard = std::string(text);
    d_.clipboard_sets.emplace_back(text);
    return {};
  }

 private:
  FakeDesktop& d_;
};

class Keys final : public inject::KeySynth {
 public:
  explicit Keys(FakeDesktop& d) : d_(d) {}
  Status synth_paste_keys(const inject::PasteChord&) override {
    if (d_.fails("keys")) return err("the key synthesizer is gone");
    std::lock_guard g(d_.mu);
    // Takes the clipboard as it is at this instant, so text restored too early or set too late
    // shows up here. An empty clipboard gives "<no text>".
    d_.typed.push_back(d_.clipboard.value_or("<no text>"));
    return {};
  }

 private:
  FakeDesktop& d_;
};

class Tray final : public lib::Tray {
 public:
  explicit Tray(FakeDesktop& d) : d_(d) {}
  Status create(lib::TraySpec spec) override {
    // Logged before the failure check, so a refused attempt is visible too; the spec is stored
    // only on success.
    d_.note("tray " + spec.id);
    if (d_.fails("tray")) return err("tray: cannot create the tray icon");
    d_.tray = std::move(spec);
    return {};
  }
  bool shown() override { return d_.tray_shown; }

 private:
  FakeDesktop& d_;
};

class Autostart final : public lib::LaunchAtLogin {
 public:
  explicit Autostart(FakeDesktop& d) : d_(d) {}
  Status enable() override { return act("enable"); }
  Status disable() override { return act("disable"); }
  // Stays false even after enable(); the log is where a test sees what was asked.
  Result<bool> is_enabled() override { return false; }

 private:
  Status act(const std::string& what) {
    d_.note("autostart " + what);
    if (d_.fails(what)) return err("launch at login: " + what + " failed");
    return {};
  }
  FakeDesktop& d_;
};

class Permissions final : public lib::Permissions {
 public:
  explicit Permissions(FakeDesktop& d) : d_(d) {}
  std::string mic_status() override { return d_.mic; }
  bool accessibility_trusted(bool prompt) override {
    // The prompt flag changes only the logged line; the answer comes from `accessibility` either
    // way.
    d_.note(prompt ? "accessibility prompt" : "accessibility check");
    return d_.accessibility;
  }
  Status open_system_settings(const std::string& address) override {
    d_.note("open " + address);
    if (d_.fails("open")) return err("No such file or directory (os error 2)");
    return {};
  }

 private:
  FakeDesktop& d_;
};

class BarPanel final : public lib::BarPanel {
 public:
  explicit BarPanel(FakeDesktop& d) : d_(d) {}
  // The handle is only compared with null, so the log tells whether the core passed a real window.
  void make_nonactivating(void* w) override { d_.note(w ? "nonactivating bar" : "nonactivating null"); }

 private:
  FakeDesktop& d_;
};

class Process final : public lib::ProcessControl {
 public:
  explicit Process(FakeDesktop& d) : d_(d) {}
  void exit(int code) override {
    d_.note("exit " + std::to_string(code));
    d_.exit_code = code;
  }
  Status restart() override { return err("restart not supported"); }

 private:
  FakeDesktop& d_;
};

class Paths final : public lib::Paths {
 public:
  explicit Paths(FakeDesktop& d) : d_(d) {}
  Result<std::filesystem::path> app_data_dir() override {
    if (d_.data_dir_fails) return err("no home directory");
    return d_.data_dir;
  }
  // Built from data_dir without looking at data_dir_fails, so the two folders can be tested apart.
  Result<std::filesystem::path> resource_dir() override { return d_.data_dir / "resources"; }

 private:
  FakeDesktop& d_;
};

}  // namespace detail

// Each call makes new port objects over the same state, so two sets of ports see each other's
// changes.
inline lib::Ports FakeDesktop::ports() {
  lib::Ports p;
  p.windows = std::make_shared<detail::Windows>(*this);
  p.events = std::make_shared<detail::Events>(*this);
  p.main_thread = std::make_shared<detail::Inline>(*this);
  p.tray = std::make_shared<detail::Tray>(*this);
  p.autostart = std::make_shared<detail::Autostart>(*this);
  p.permissions = std::make_shared<detail::Permissions>(*this);
  p.bar_panel = std::make_shared<detail::BarPanel>(*this);
  p.process = std::make_shared<detail::Process>(*this);
  p.paths = std::make_shared<detail::Paths>(*this);
  p.clipboard = std::make_shared<detail::Clipboard>(*this);
  p.keys = std::make_shared<detail::Keys>(*this);
  // Shared, not made anew, so that the test presses keys on the very object the core registered
  // them with.
  p.shortcuts = shortcuts;
  p.sleep = [this](std::chrono::milliseconds d) {
    {
      // The lock ends with this block, before any real sleep, so other threads can use the desktop
      // during the wait.
      std::lock_guard g(mu);
      waits.push_back(static_cast<long>(d.count()));
    }
    // Whole milliseconds are divided, so a wait of 100 ms lasts 5 ms and one under 20 ms does not
    // sleep at all.
    if (real_waits) std::this_thread::sleep_for(d / 20);
  };
  return p;
}

}  // namespace testing_support
