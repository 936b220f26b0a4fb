#include "lib/hotkey.hpp"

#include <optional>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "common/log.hpp"
#include "config/settings.hpp"
#include "lib/app.hpp"
#include "lib/app_state.hpp"
#include "lib/events.hpp"

namespace lib {

using tindrelow::err;
using tindrelow::Status;

namespace {

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

Locked<std::optional<Hotkey>>& registration(AppState& state, Slot slot) {
  return slot == Slot::Show ? state.show_registered : state.mute_registered;
}

Slot other(Slot slot) { return slot == Slot::Show ? Slot::Mute : Slot::Show; }

std::string& settings_field(config::Settings& settings, Slot slot) {
  return slot == Slot::Show ? settings.hotkey : settings.mute_hotkey;
}

Status register_with_desktop(App& app, const Hotkey& hotkey) {
  if (!app.ports().shortcuts) return err("this build has no global-shortcut service");
  return app.ports().shortcuts->register_hotkey(hotkey);
}

void unregister_from_desktop(App& app, const Hotkey& hotkey) {
  if (app.ports().shortcuts) (void)app.ports().shortcuts->unregister_hotkey(hotkey);
}

}  // namespace

std::string_view slot_name(Slot slot) { return slot == Slot::Show ? "Show" : "Mute"; }

namespace {

Locked<std::optional<std::string>>& failure_of(AppState& state, Slot slot) {
  return slot == Slot::Show ? state.show_failure : state.mute_failure;
}

std::optional<std::string> standing_failure(AppState& state) {
  if (auto mute = state.mute_failure.snapshot()) return mute;
  return state.show_failure.snapshot();
}

// `reached` tells whether the slot's hotkey was given up for the attempt (the combo parsed and
// is not the other slot's).
Status register_slot(App& app, AppState& state, std::string_view combo, Slot slot, bool& reached) {
  reached = false;
  auto parsed = hotkeys::parse_hotkey(combo);
  if (!parsed) return err("unrecognized hotkey " + in_quotes(combo) + ": " + parsed.error());

  // The same hotkey in both slots could never tell bar from dictation; a suspended hotkey of
  // the other slot counts too, since resuming brings it back.
  {
    auto theirs = registration(state, other(slot)).lock();
    if (*theirs == *parsed) return err(in_quotes(combo) + " is already used by the other Tindrelow hotkey");
  }

  auto mine = registration(state, slot).lock();
  reached = true;
  if (std::optional<Hotkey> previous = std::exchange(*mine, std::nullopt)) unregister_from_desktop(app, *previous);
  if (auto registered = register_with_desktop(app, *parsed); !registered) {
    // A refusal that is no clash with another program (the user declined the desktop's request)
    // says only its own cause.
    const bool clash = app.ports().shortcuts && app.ports().shortcuts->refusal_may_be_a_clash();
    return err("hotkey " + in_quotes(combo) + " unavailable (" + registered.error() + ")" +
               (clash ? " — another app may own it" : ""));
  }
  *mine = *parsed;
  tindrelow::log_line(std::string(slot_name(slot)) + " hotkey " + std::string(combo) + " registered OK");
  return {};
}

}  // namespace

std::string rebind_text(std::string_view error) { return std::string(error) + " — rebind it in Settings"; }

std::optional<std::string> hotkey_failure(App& app) {
  auto state = app.state();
  return state ? standing_failure(*state) : std::nullopt;
}

Status apply_shortcut(App& app, std::string_view combo, Slot slot) {
  auto state = app.state();
  if (!state) return err("the application state is not registered yet");
  const std::optional<std::string> before = standing_failure(*state);
  bool reached = false;
  Status result = register_slot(app, *state, combo, slot, reached);
  // A refusal that left the slot empty stands until a registration in that slot succeeds; one
  // that never got that far (an unparsable combo, the other slot's hotkey) changes nothing.
  {
    auto failure = failure_of(*state, slot).lock();
    if (result) {
      failure->reset();
    } else if (reached) {
      *failure = rebind_text(result.error());
    }
  }
  if (std::optional<std::string> after = standing_failure(*state); after != before && app.ports().events) {
    app.events().emit(kHotkeyFailureEvent, after ? tindrelow::quote(*after) : std::string("null"));
  }
  return result;
}

bool hand_over_hotkey(App& app, const std::vector<std::string>& args) {
  if (args.empty() || args[0] != kHotkeyArg) return false;
  const std::string which = args.size() > 1 ? args[1] : "", edge = args.size() > 2 ? args[2] : "";
  if ((which != "dictation" && which != "show") || (edge != "press" && edge != "release") || args.size() != 3) {
    tindrelow::log_line("hotkey hand-over ignored: expected " + std::string(kHotkeyArg) +
                        " dictation|show press|release");
    return true;
  }
  auto state = app.state();
  if (!state) return true;
  const Slot slot = which == "show" ? Slot::Show : Slot::Mute;
  const std::optional<Hotkey> hotkey = *registration(*state, slot).lock();
  // A suspended hotkey is still in its slot but no longer with the shortcut service.
  if (!hotkey || !app.ports().shortcuts || !app.ports().shortcuts->is_registered(*hotkey)) {
    tindrelow::log_line("hotkey hand-over: the " + which + " hotkey is not registered now");
    return true;
  }
  on_shortcut(app, *hotkey, edge == "press");
  return true;
}

Status set_slot_hotkey(App& app, const std::string& combo, Slot slot) {
  if (auto applied = apply_shortcut(app, combo, slot); !applied) return applied;
  auto state = app.state();
  auto settings = state->settings.lock();
  settings_field(*settings, slot) = combo;
  return settings->save(state->data_dir);
}

void suspend_shortcuts(App& app) {
  auto state = app.state();
  if (!state) return;
  for (Slot slot : {Slot::Show, Slot::Mute}) {
    auto held = registration(*state, slot).lock();
    if (*held) unregister_from_desktop(app, **held);
  }
}

void resume_shortcuts(App& app) {
  auto state = app.state();
  if (!state) return;
  std::string show, mute;
  {
    auto settings = state->settings.lock();
    show = settings->hotkey;
    mute = settings->mute_hotkey;
  }
  (void)apply_shortcut(app, show, Slot::Show);
  (void)apply_shortcut(app, mute, Slot::Mute);
}

}  // namespace lib
