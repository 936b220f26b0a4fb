#pragma once
// The system-wide shortcut service: hotkeys registered with the desktop, and one handler that
// hears every key-down (pressed = true) and key-up (false) of a registered hotkey. A held key
// gives one key-down and one key-up, whatever the keyboard's auto-repeat does. All calls and the
// handler run on the main thread. A desktop may take its time to answer a registration (it can
// ask the user first), so registrations are answered through a callback.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "hotkeys/hotkey.hpp"

namespace hotkeys {

// The arguments a compositor's key binding launches the program with to hand a key event to the
// running instance: "--hotkey", the slot ("dictation" or "show"), then "press" or "release".
inline constexpr const char* kHotkeyArg = "--hotkey";

using ShortcutHandler = std::function<void(const Hotkey& hotkey, bool pressed)>;
// How a registration turned out.
using Registered = std::function<void(tindrelow::Status)>;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Asks for the combination; `done` hears the outcome once, on the main thread: before this
  // returns where the desktop answers at once (key grabs), later from the main loop where it may
  // ask the user first (the portal). A failure carries the desktop's reason (another program
  // holds it, the keyboard has no such key, the user declined); nothing stays registered then.
  virtual void register_hotkey(const Hotkey& hotkey, Registered done) = 0;
  // Fails when the hotkey is neither registered nor asked for. A registration still waiting for
  // the desktop's answer is withdrawn: its `done` is never called.
  virtual tindrelow::Status unregister_hotkey(const Hotkey& hotkey) = 0;
  virtual bool is_registered(const Hotkey& hotkey) const = 0;
  // The one handler for every registered hotkey; replaces any earlier one.
  virtual void set_handler(ShortcutHandler handler) = 0;
  // Whether a refusal may mean that another program holds the combination (true for key grabs);
  // false where refusals have causes of their own, which the error text names.
  virtual bool refusal_may_be_a_clash() const { return true; }
  // Where key events come only from the desktop's own key bindings, which launch the program
  // again with the hotkey's edge, the command line such a binding runs for the slot argument
  // ("dictation" or "show") and the edge ("press" or "release"); nothing where this service
  // hears the keys itself. Registering cannot tell whether the user has made those bindings.
  virtual std::optional<std::string> binding_command(std::string_view slot, std::string_view edge) const {
    (void)slot;
    (void)edge;
    return std::nullopt;
  }
};

}  // namespace hotkeys
