#pragma once
// The paste keystroke through the desktop portal's RemoteDesktop keyboard.
#include <filesystem>
#include <memory>

#include "common/backend.hpp"
#include "common/result.hpp"
#include "inject/inject.hpp"

namespace inject {

// Fails, with the reason, where no portal offers RemoteDesktop. Otherwise asks the desktop for
// the keyboard in the background, reusing the restore token kept in token_file (and keeping the
// new one there); until the desktop allows it, cannot_type() says what it waits for.
tindrelow::Result<std::shared_ptr<KeySynth>> make_remote_desktop_key_synth(const std::filesystem::path& token_file);

// Its record; it opens in Wayland sessions only, and keeps the token in the data folder.
extern const tindrelow::Backend<KeySynth> kRemoteDesktopKeys;

}  // namespace inject
