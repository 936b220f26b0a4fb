#include "lib/hotkey.hpp"

namespace lib {

// Global hotkeys are not wired up yet: say so, as an error the user sees, rather than pretend the
// key works.
tindrelow::Status apply_shortcut(App&, std::string_view, Slot) {
  return tindrelow::err("global hotkeys are not available in this build yet");
}

}  // namespace lib
