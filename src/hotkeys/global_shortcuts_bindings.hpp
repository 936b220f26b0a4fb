#pragma once
// Global hotkeys where the compositor lets no program bind keys itself (sway and its kin): the
// user binds each key in the compositor's own configuration to a launch of the program with
// "--hotkey dictation press" (and "release"), which the single-instance hand-over brings to the
// running instance. Registering here only records which hotkeys are wanted, so that a hand-over
// for a suspended hotkey does nothing.
#include <memory>

#include "common/backend.hpp"
#include "hotkeys/global_shortcuts.hpp"

namespace hotkeys {

std::unique_ptr<GlobalShortcuts> make_compositor_binding_shortcuts();
// Its record; it always opens (the last resort).
extern const tindrelow::Backend<GlobalShortcuts> kCompositorBindings;

}  // namespace hotkeys
