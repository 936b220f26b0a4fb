/*
 * Plays the desktop's shortcut service in memory. A registration is noted in the call log, then
 * answered at once or queued while answers are held; both roads end in the same answer step, so
 * refusals and duplicates are judged when the answer is given, not when it was asked for.
 */
#include "hotkeys/fake_global_shortcuts.hpp"

#include <algorithm>

namespace hotkeys {

void FakeGlobalShortcuts::register_hotkey(const Hotkey& hotkey, Registered done) {
  calls_.push_back("register " + to_string(hotkey));
  if (hold_) {
    waiting_.emplace_back(hotkey, std::move(done));
    return;
  }
  done(answer(hotkey));
}

size_t FakeGlobalShortcuts::answer_waiting() {
  // The queue is emptied before any callback runs, so a callback that registers again while
  // answers are held joins a fresh queue and does not disturb this loop.
  auto answering = std::exchange(waiting_, {});
  for (auto& [hotkey, done] : answering) done(answer(hotkey));
  return answering.size();
}

tindrelow::Status FakeGlobalShortcuts::answer(const Hotkey& hotkey) {
  if (auto it = refusals_.find(hotkey.id); it != refusals_.end()) return tindrelow::err(it->second);
  if (is_registered(hotkey)) return tindrelow::err("hotkey already registered");
  registered_.push_back(hotkey);
  return {};
}

tindrelow::Status FakeGlobalShortcuts::unregister_hotkey(const Hotkey& hotkey) {
  calls_.push_back("unregister " + to_string(hotkey));
  // A waiting request is dropped along with its callback, which therefore never runs.
  if (auto w = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& e) { return e.first == hotkey; });
      w != waiting_.end()) {
    waiting_.erase(w);
    return {};
  }
  auto it = std::find(registered_.begin(), registered_.end(), hotkey);
  if (it == registered_.end()) return tindrelow::err("hotkey not registered");
  registered_.erase(it);
  return {};
}

bool FakeGlobalShortcuts::is_registered(const Hotkey& hotkey) const {
  return std::find(registered_.begin(), registered_.end(), hotkey) != registered_.end();
}

void FakeGlobalShortcuts::refuse(const Hotkey& hotkey, std::string reason) {
  if (reason.empty())
    refusals_.erase(hotkey.id);
  else
    refusals_[hotkey.id] = std::move(reason);
}

bool FakeGlobalShortcuts::deliver(const Hotkey& hotkey, bool pressed) {
  if (!is_registered(hotkey)) return false;
  // The handler is called through a copy, so it may replace itself by set_handler while running.
  if (auto handler = handler_) handler(hotkey, pressed);
  return true;
}

}  // namespace hotkeys
