#pragma once
// A shortcut service without a desktop, for tests and the headless driver: it can be told to
// refuse a combination, and key events are injected with press / release.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hotkeys/global_shortcuts.hpp"

namespace hotkeys {

class FakeGlobalShortcuts : public GlobalShortcuts {
 public:
  void register_hotkey(const Hotkey& hotkey, Registered done) override;
  tindrelow::Status unregister_hotkey(const Hotkey& hotkey) override;
  bool is_registered(const Hotkey& hotkey) const override;
  void set_handler(ShortcutHandler handler) override { handler_ = std::move(handler); }

  // Registering this hotkey fails with the reason until refuse is called again with "".
  void refuse(const Hotkey& hotkey, std::string reason);
  // While held, registrations wait for answer_waiting(), as with a desktop that asks its user
  // first; unregistering a waiting one withdraws it.
  void hold_answers(bool hold) { hold_ = hold; }
  // Answers the waiting registrations in the order they were asked; how many there were.
  size_t answer_waiting();
  size_t waiting() const { return waiting_.size(); }
  // Delivers a key event as the desktop would: only for a registered hotkey. False otherwise.
  bool press(const Hotkey& hotkey) { return deliver(hotkey, true); }
  bool release(const Hotkey& hotkey) { return deliver(hotkey, false); }

  const std::vector<Hotkey>& registered() const { return registered_; }
  // Every call made, in order: "register Ctrl+KeyH", "unregister Ctrl+KeyH".
  const std::vector<std::string>& calls() const { return calls_; }

 private:
  bool deliver(const Hotkey& hotkey, bool pressed);
  tindrelow::Status answer(const Hotkey& hotkey);
  bool hold_ = false;
  std::vector<std::pair<Hotkey, Registered>> waiting_;
  std::vector<Hotkey> registered_;
  std::map<uint32_t, std::string> refusals_;
  std::vector<std::string> calls_;
  ShortcutHandler handler_;
};

}  // namespace hotkeys
