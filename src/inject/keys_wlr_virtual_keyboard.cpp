// The paste keystroke through the virtual-keyboard protocol of wlroots compositors (sway,
// Hyprland and their kin), on a Wayland connection of its own. The keyboard carries the full
// standard keymap of the user's layout (the XKB defaults): applications read Ctrl+V through the
// keymap of the keyboard that sent it, and a keymap that holds only the keys being sent is not
// understood as a paste by every toolkit.
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "inject/inject_wayland.hpp"
#include "wayland/registry.hpp"
#include "wayland/virtual-keyboard-unstable-v1-client.h"

namespace inject {

namespace {

uint32_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// A memory file holding the keymap text with its terminating NUL, as the protocol wants it.
tindrelow::Result<int> keymap_file(const std::string& text, size_t& size) {
  int fd = memfd_create("tindrelow-keymap", MFD_CLOEXEC);
  if (fd < 0) return tindrelow::err("cannot make the keymap file: " + tindrelow::os_error_text(errno));
  size = text.size() + 1;
  const char* p = text.c_str();
  size_t left = size;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return tindrelow::err("cannot write the keymap file: " + tindrelow::os_error_text(e));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return fd;
}

// A modifier key: its evdev code and the keymap's name of the modifier it sets.
struct Modifier {
  uint32_t evdev;
  const char* name;
};
constexpr Modifier kControl{KEY_LEFTCTRL, XKB_MOD_NAME_CTRL};
constexpr Modifier kShift{KEY_LEFTSHIFT, XKB_MOD_NAME_SHIFT};

class VirtualKeyboard final : public KeySynth {
 public:
  ~VirtualKeyboard() override {
    if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
    if (manager_) zwp_virtual_keyboard_manager_v1_destroy(manager_);
    if (seat_) wl_seat_destroy(seat_);
    if (keymap_) xkb_keymap_unref(keymap_);
    if (xkb_) xkb_context_unref(xkb_);
    if (conn_) (void)conn_->roundtrip();
  }

  tindrelow::Status start() {
    auto conn = wayland::Connection::open();
    if (!conn) return tindrelow::err(conn.error());
    conn_ = std::move(*conn);
    manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
        conn_->bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
    if (!manager_) return tindrelow::err("the compositor offers no virtual keyboard");
    seat_ = static_cast<wl_seat*>(conn_->bind(&wl_seat_interface, 1));
    if (!seat_) return tindrelow::err("the compositor has no seat");

    xkb_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!xkb_) return tindrelow::err("cannot start xkbcommon");
    // Rules, model and layout from the XKB_DEFAULT_* variables, else the system's defaults.
    keymap_ = xkb_keymap_new_from_names(xkb_, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap_) return tindrelow::err("cannot compile the standard keymap (is xkb-data installed?)");
    char* text = xkb_keymap_get_as_string(keymap_, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) return tindrelow::err("cannot write out the keymap");
    std::string keymap_text(text);
    free(text);
    size_t size = 0;
    auto fd = keymap_file(keymap_text, size);
    if (!fd) return tindrelow::err(fd.error());

    keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager_, seat_);
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, *fd, static_cast<uint32_t>(size));
    ::close(*fd);
    if (auto st = conn_->roundtrip(); !st) return tindrelow::err("the virtual keyboard was refused: " + st.error());
    return {};
  }

  tindrelow::Status synth_paste_keys(const PasteChord& paste) override {
    std::vector<Modifier> modifiers;
    for (PasteModifier m : paste.modifiers) modifiers.push_back(m == PasteModifier::Ctrl ? kControl : kShift);
    return chord(modifiers, paste.key == PasteKey::V ? XKB_KEY_v : XKB_KEY_Insert);
  }

 private:
  // The evdev code of the key that gives the keysym without modifiers in the first layout.
  std::optional<uint32_t> evdev_code(xkb_keysym_t wanted) const {
    const xkb_keycode_t min = xkb_keymap_min_keycode(keymap_), max = xkb_keymap_max_keycode(keymap_);
    for (xkb_keycode_t code = min; code <= max; ++code) {
      const xkb_keysym_t* syms = nullptr;
      const int n = xkb_keymap_key_get_syms_by_level(keymap_, code, 0, 0, &syms);
      for (int i = 0; i < n; ++i) {
        if (syms[i] == wanted && code >= 8) return code - 8;
      }
    }
    return std::nullopt;
  }

  // The modifiers held in order, a click of the key, the modifiers let go in reverse order. All
  // keys are checked against the keymap first, so nothing is sent that could be left down.
  tindrelow::Status chord(const std::vector<Modifier>& modifiers, xkb_keysym_t keysym) {
    auto key = evdev_code(keysym);
    if (!key) {
      char name[64] = {};
      xkb_keysym_get_name(keysym, name, sizeof name);
      return tindrelow::err(std::string("the keymap has no ") + name + " key");
    }
    for (const Modifier& m : modifiers) {
      if (xkb_keymap_mod_get_index(keymap_, m.name) == XKB_MOD_INVALID)
        return tindrelow::err(std::string("the keymap has no ") + m.name + " modifier");
    }
    uint32_t held = 0;
    for (const Modifier& m : modifiers) {
      held |= 1u << xkb_keymap_mod_get_index(keymap_, m.name);
      zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), m.evdev, WL_KEYBOARD_KEY_STATE_PRESSED);
      zwp_virtual_keyboard_v1_modifiers(keyboard_, held, 0, 0, 0);
    }
    zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), *key, WL_KEYBOARD_KEY_STATE_PRESSED);
    zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), *key, WL_KEYBOARD_KEY_STATE_RELEASED);
    for (auto m = std::rbegin(modifiers); m != std::rend(modifiers); ++m) {
      zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), m->evdev, WL_KEYBOARD_KEY_STATE_RELEASED);
      held &= ~(1u << xkb_keymap_mod_get_index(keymap_, m->name));
      zwp_virtual_keyboard_v1_modifiers(keyboard_, held, 0, 0, 0);
    }
    return conn_->roundtrip();
  }

  std::unique_ptr<wayland::Connection> conn_;
  zwp_virtual_keyboard_manager_v1* manager_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  xkb_context* xkb_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
};

}  // namespace

tindrelow::Result<std::shared_ptr<KeySynth>> make_virtual_keyboard_key_synth() {
  auto keys = std::make_shared<VirtualKeyboard>();
  if (auto st = keys->start(); !st) return tindrelow::err(st.error());
  return std::shared_ptr<KeySynth>(std::move(keys));
}

const tindrelow::Backend<KeySynth> kVirtualKeyboardKeys{
    "wlr-virtual-keyboard", [](const tindrelow::Session& session) -> tindrelow::Result<std::shared_ptr<KeySynth>> {
      if (!session.wayland) return tindrelow::err("an X11 session");
      return make_virtual_keyboard_key_synth();
    }};

}  // namespace inject
