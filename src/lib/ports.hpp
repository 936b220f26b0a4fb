#pragma once
// The narrow interfaces through which the application core reaches the desktop. The desktop
// build plugs in the GTK/X11 adapters; tests and the headless driver plug in fakes. Every
// operation addressed to a window names it by its label ("main", "bar", "guide").
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_config/app_config.hpp"
#include "common/result.hpp"
#include "hotkeys/global_shortcuts.hpp"
#include "inject/inject.hpp"

namespace lib {

using tindrelow::Result;
using tindrelow::Status;

struct DictationHooks;  // lib/dictation_hooks.hpp

// Physical pixels.
struct Size {
  int32_t width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
struct Position {
  int32_t x = 0, y = 0;
  bool operator==(const Position&) const = default;
};
struct Monitor {
  Position position;
  Size size;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

// Requests to the shell's windows. A request for a label that does not exist fails with an
// error text; the window operations of the core decide whether that matters.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual bool exists(std::string_view label) = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status unminimize(std::string_view label) = 0;
  virtual Status set_focus(std::string_view label) = 0;
  virtual Result<bool> is_visible(std::string_view label) = 0;
  virtual Result<bool> is_minimized(std::string_view label) = 0;
  virtual Result<Size> outer_size(std::string_view label) = 0;
  virtual Status set_outer_position(std::string_view label, Position position) = 0;
  virtual Status set_always_on_top(std::string_view label, bool on) = 0;
  virtual Status set_visible_on_all_workspaces(std::string_view label, bool on) = 0;
  // nullopt when the system reports no primary monitor.
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;
  // The platform's own window object (a GtkWindow* on Linux), or nullptr.
  virtual void* native_window(std::string_view label) = 0;
  // The handler runs on a close request of the window; returning true keeps the window.
  virtual void on_close_requested(std::string_view label, std::function<bool()> handler) = 0;
};

// Events to the pages. Callable from any thread; the shell keeps the order of one thread's
// events. The payload is JSON text. Failures are dropped.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, std::string payload_json) = 0;
};

// Runs closures on the main (event-loop) thread, in the order they were posted.
class MainThread {
 public:
  virtual ~MainThread() = default;
  virtual void post(std::function<void()> task) = 0;
  // True on the main thread itself, where waiting for a posted task would never end.
  virtual bool is_current() const { return false; }
};

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

struct TraySpec {
  std::string id;
  // The program's name, where the desktop names its tray items.
  std::string title;
  const app_config::Icon* icon = nullptr;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayEvent&)> on_event;
};

// The tray icon; it stays for the life of the process.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual Status create(TraySpec spec) = 0;
  // Whether the desktop shows the icon now. Where it shows none, the tray is no way back to a
  // hidden window.
  virtual bool shown() { return true; }
};

// Launch at login; errors come back as the service formats them.
class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
  virtual Result<bool> is_enabled() = 0;
};

// The application in front and the title of its focused window; only reads system state and
// may be called from any thread.
struct FrontApp {
  std::string name;
  std::string title;
  bool operator==(const FrontApp&) const = default;
};
class FrontmostApp {
 public:
  virtual ~FrontmostApp() = default;
  virtual std::optional<FrontApp> query() = 0;
};

// Microphone and accessibility permission and the system's privacy settings.
class Permissions {
 public:
  virtual ~Permissions() = default;
  virtual std::string mic_status() = 0;  // "granted", "denied" or "undetermined"
  virtual bool accessibility_trusted(bool prompt) = 0;
  // Starts the system's settings viewer on the address; does not wait for it.
  virtual Status open_system_settings(const std::string& address) = 0;
};

// Turns the bar's native window into one that never takes the focus from the application the
// user dictates into.
class BarPanel {
 public:
  virtual ~BarPanel() = default;
  virtual void make_nonactivating(void* native_window) = 0;
};

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  virtual void exit(int code) = 0;
  virtual Status restart() = 0;
};

// The shell's path resolver.
class Paths {
 public:
  virtual ~Paths() = default;
  virtual Result<std::filesystem::path> app_data_dir() = 0;
  virtual Result<std::filesystem::path> resource_dir() = 0;
};

struct Ports {
  std::shared_ptr<WindowHost> windows;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<MainThread> main_thread;
  // Clock, voice activity, chat clients and threads of the dictation; none: the real ones.
  std::shared_ptr<DictationHooks> dictation;
  std::shared_ptr<Tray> tray;
  std::shared_ptr<LaunchAtLogin> autostart;
  std::shared_ptr<FrontmostApp> frontmost;
  std::shared_ptr<Permissions> permissions;
  std::shared_ptr<BarPanel> bar_panel;
  std::shared_ptr<ProcessControl> process;
  std::shared_ptr<Paths> paths;
  // The clipboard (any thread), the synthesizer of the paste keystroke (main thread only) and the
  // system-wide hotkeys (main thread only). Each may be missing: pastes and registrations then
  // fail with a message that says so.
  std::shared_ptr<inject::Clipboard> clipboard;
  std::shared_ptr<inject::KeySynth> keys;
  std::shared_ptr<hotkeys::GlobalShortcuts> shortcuts;
  // Blocks the calling thread for the paste's waits; empty means the real clock. Tests pass a
  // fake one.
  std::function<void(std::chrono::milliseconds)> sleep;
};

}  // namespace lib
