#include "lib/hotkey.hpp"

#include <atomic>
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

Locked<std::optional<PendingHotkey>>& pending(AppState& state, Slot slot) {
  return slot == Slot::Show ? state.show_pending : state.mute_pending;
}

Locked<std::optional<std::string>>& failure_of(AppState& state, Slot slot) {
  return slot == Slot::Show ? state.show_failure : state.mute_failure;
}

std::optional<std::string> standing_failure(AppState& state) {
  if (auto mute = state.mute_failure.snapshot()) return mute;
  return state.show_failure.snapshot();
}

// What the slot's standing state says (nothing: all is well); the pages hear of each change.
void set_standing(App& app, AppState& state, Slot slot, std::optional<std::string> text) {
  const std::optional<std::string> before = standing_failure(state);
  *failure_of(state, slot).lock() = std::move(text);
  if (std::optional<std::string> after = standing_failure(state); after != before && app.ports().events) {
    app.events().emit(kHotkeyFailureEvent, after ? tindrelow::quote(*after) : std::string("null"));
  }
}

// The outcome of an attempt that gave up the slot's hotkey: a refusal leaves the slot empty and
// stands until a registration in that slot succeeds.
void record_outcome(App& app, AppState& state, Slot slot, const Status& outcome) {
  set_standing(app, state, slot, outcome ? std::nullopt : std::optional<std::string>(rebind_text(outcome.error())));
}

std::atomic<bool>& binding_heard(AppState& state, Slot slot) {
  return slot == Slot::Show ? state.show_binding_heard : state.mute_binding_heard;
}

std::string_view hand_over_name(Slot slot) { return slot == Slot::Show ? "show" : "dictation"; }

// Where the keys come only from the desktop's own key bindings, registering cannot tell whether
// the user has made them: until a key event of the slot has come through, the slot says which
// binding it needs instead of claiming to be ready.
std::optional<std::string> binding_notice(App& app, AppState& state, Slot slot, std::string_view combo) {
  if (!app.ports().shortcuts || binding_heard(state, slot)) return std::nullopt;
  const auto press = app.ports().shortcuts->binding_command(hand_over_name(slot), "press");
  const auto release = app.ports().shortcuts->binding_command(hand_over_name(slot), "release");
  if (!press || !release) return std::nullopt;
  return "hotkey " + in_quotes(combo) + " needs a key binding of your desktop: bind it to run " + in_quotes(*press) +
         ", and its release to run " + in_quotes(*release);
}

void unregister_from_desktop(App& app, const Hotkey& hotkey) {
  if (app.ports().shortcuts) (void)app.ports().shortcuts->unregister_hotkey(hotkey);
}

std::string refusal_text(App& app, std::string_view combo, const std::string& reason) {
  // A refusal that is no clash with another program (the user declined the desktop's request)
  // says only its own cause.
  const bool clash = app.ports().shortcuts && app.ports().shortcuts->refusal_may_be_a_clash();
  return "hotkey " + in_quotes(combo) + " unavailable (" + reason + ")" + (clash ? " — another app may own it" : "");
}

// A registration of the slot still waiting for the desktop gives way.
void withdraw(App& app, AppState& state, Slot slot, std::string_view why) {
  std::optional<PendingHotkey> waiting = std::exchange(*pending(state, slot).lock(), std::nullopt);
  if (!waiting) return;
  unregister_from_desktop(app, waiting->hotkey);
  waiting->done(err("hotkey " + in_quotes(waiting->combo) + " not registered: " + std::string(why)));
}

// The desktop's answer for the registration numbered `ticket`; one that was withdrawn meanwhile
// is dropped.
void settle(App& app, Slot slot, uint64_t ticket, Status registered) {
  auto state = app.state();
  if (!state) return;
  std::optional<PendingHotkey> mine;
  {
    auto waiting = pending(*state, slot).lock();
    if (!*waiting || (*waiting)->ticket != ticket) return;
    mine = std::exchange(*waiting, std::nullopt);
  }
  Status outcome = registered ? Status{} : err(refusal_text(app, mine->combo, registered.error()));
  if (outcome) {
    *registration(*state, slot).lock() = mine->hotkey;
    tindrelow::log_line(std::string(slot_name(slot)) + " hotkey " + mine->combo + " registered OK");
  }
  if (auto notice = outcome ? binding_notice(app, *state, slot, mine->combo) : std::nullopt) {
    tindrelow::log_line(*notice);
    set_standing(app, *state, slot, std::move(notice));
  } else {
    record_outcome(app, *state, slot, outcome);
  }
  mine->done(std::move(outcome));
}

}  // namespace

std::string_view slot_name(Slot slot) { return slot == Slot::Show ? "Show" : "Mute"; }

std::string rebind_text(std::string_view error) { return std::string(error) + " — rebind it in Settings"; }

std::optional<std::string> hotkey_failure(App& app) {
  auto state = app.state();
  return state ? standing_failure(*state) : std::nullopt;
}

void apply_shortcut(App& app, std::string_view combo, Slot slot, Applied done) {
  auto state = app.state();
  if (!state) return done(err("the application state is not registered yet"));

  // An unparsable combo, or the other slot's hotkey, changes nothing.
  auto parsed = hotkeys::parse_hotkey(combo);
  if (!parsed) return done(err("unrecognized hotkey " + in_quotes(combo) + ": " + parsed.error()));

  // The same hotkey in both slots could never tell bar from dictation; a suspended hotkey of
  // the other slot counts too, since resuming brings it back, and so does one the desktop has
  // not answered yet.
  const std::string clash = in_quotes(combo) + " is already used by the other Tindrelow hotkey";
  if (*registration(*state, other(slot)).lock() == *parsed) return done(err(clash));
  {
    auto theirs = pending(*state, other(slot)).lock();
    if (*theirs && (*theirs)->hotkey == *parsed) return done(err(clash));
  }

  withdraw(app, *state, slot, "it was changed again before the desktop answered");
  if (std::optional<Hotkey> previous = std::exchange(*registration(*state, slot).lock(), std::nullopt))
    unregister_from_desktop(app, *previous);
  if (!app.ports().shortcuts) {
    Status none = err(refusal_text(app, combo, "this build has no global-shortcut service"));
    record_outcome(app, *state, slot, none);
    return done(std::move(none));
  }

  const uint64_t ticket = ++state->hotkey_tickets;
  *pending(*state, slot).lock() = PendingHotkey{ticket, std::string(combo), *parsed, std::move(done)};
  // A desktop that answers at once settles the slot before this returns.
  app.ports().shortcuts->register_hotkey(
      *parsed, [&app, slot, ticket](Status registered) { settle(app, slot, ticket, registered); });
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
  if (!binding_heard(*state, slot).exchange(true)) set_standing(app, *state, slot, std::nullopt);
  on_shortcut(app, *hotkey, edge == "press");
  return true;
}

void set_slot_hotkey(App& app, const std::string& combo, Slot slot, Applied done) {
  apply_shortcut(app, combo, slot, [&app, combo, slot, done = std::move(done)](Status applied) {
    if (!applied) return done(applied);
    auto state = app.state();
    auto settings = state->settings.lock();
    settings_field(*settings, slot) = combo;
    done(settings->save(state->data_dir));
  });
}

void suspend_shortcuts(App& app) {
  auto state = app.state();
  if (!state) return;
  for (Slot slot : {Slot::Show, Slot::Mute}) {
    withdraw(app, *state, slot, "the settings window is recording a new hotkey");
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
  for (auto [combo, slot] : {std::pair{&show, Slot::Show}, std::pair{&mute, Slot::Mute}}) {
    if (pending(*state, slot).lock()->has_value()) continue;
    apply_shortcut(app, *combo, slot, [](Status) {});
  }
}

}  // namespace lib
