#pragma once
// The clipboard and the paste keystroke on wlroots compositors, each on a Wayland connection of
// its own: the data-control clipboard (readable and settable without the keyboard focus) and the
// virtual keyboard. Each fails, with the reason, where the compositor does not offer it.
#include <memory>

#include "common/backend.hpp"
#include "common/result.hpp"
#include "inject/inject.hpp"

namespace inject {

tindrelow::Result<std::shared_ptr<Clipboard>> make_data_control_clipboard();
tindrelow::Result<std::shared_ptr<KeySynth>> make_virtual_keyboard_key_synth();

// Their records; each opens in Wayland sessions only.
extern const tindrelow::Backend<Clipboard> kDataControlClipboard;
extern const tindrelow::Backend<KeySynth> kVirtualKeyboardKeys;

}  // namespace inject
