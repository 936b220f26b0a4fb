#pragma once
// The system-wide shortcut service: hotkeys registered with the desktop, and one handler that
// hears every key-down (pressed = true) and key-up (false) of a registered hotkey. A held key
// gives one key-down and one key-up, whatever the keyboard's auto-repeat does. All calls and the
// handler run on the main thread.
#include <functional>
#include <string>

#include "common/result.hpp"
#include "hotkeys/hotkey.hpp"

namespace hotkeys {

using ShortcutHandler = std::function<void(const Hotkey& hotkey, bool pressed)>;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Fails with the desktop's reason when the combination cannot be had (another program holds
  // it, the keyboard has no such key); nothing stays registered then.
  virtual tindrelow::Status register_hotkey(const Hotkey& hotkey) = 0;
  // Fails when the hotkey is not registered.
  virtual tindrelow::Status unregister_hotkey(const Hotkey& hotkey) = 0;
  virtual bool is_registered(const Hotkey& hotkey) const = 0;
  // The one handler for every registered hotkey; replaces any earlier one.
  virtual void set_handler(ShortcutHandler handler) = 0;
  // Whether a refusal may mean that another program holds the combination (true for key grabs);
  // false where refusals have causes of their own, which the error text names.
  virtual bool refusal_may_be_a_clash() const { return true; }
};

}  // namespace hotkeys
