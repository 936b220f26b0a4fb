#include "hotkeys/global_shortcuts_x11.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#undef Status  // Xlib's macro would rename tindrelow::Status

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "hotkeys/keysyms.hpp"

namespace hotkeys {

namespace {

// The modifier bits (Mod1..Mod5) that carry Num Lock, Alt and Super depend on the keymap.
struct ModifierMasks {
  unsigned num_lock = Mod2Mask;
  unsigned alt = Mod1Mask;
  unsigned super = Mod4Mask;
};

ModifierMasks read_modifier_masks(Display* dpy) {
  ModifierMasks masks;
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return masks;
  bool num = false, alt = false, super = false;
  for (int mod = 3; mod < 8; ++mod) {  // Mod1 .. Mod5
    for (int i = 0; i < map->max_keypermod; ++i) {
      KeyCode code = map->modifiermap[mod * map->max_keypermod + i];
      if (code == 0) continue;
      KeySym sym = XkbKeycodeToKeysym(dpy, code, 0, 0);
      unsigned bit = 1u << mod;
      if (sym == XK_Num_Lock && !num) masks.num_lock = bit, num = true;
      if ((sym == XK_Alt_L || sym == XK_Alt_R) && !alt) masks.alt = bit, alt = true;
      if ((sym == XK_Super_L || sym == XK_Super_R) && !super) masks.super = bit, super = true;
    }
  }
  XFreeModifiermap(map);
  return masks;
}

class X11GlobalShortcuts final : public GlobalShortcuts {
 public:
  X11GlobalShortcuts() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    gdk_display_ = display;
    dpy_ = GDK_DISPLAY_XDISPLAY(display);
    root_ = DefaultRootWindow(dpy_);
    masks_ = read_modifier_masks(dpy_);
    // With detectable auto-repeat a held key repeats as presses alone, without the fake
    // releases in between, so a hold is one press (plus repeats we drop) and one release.
    Bool supported = False;
    detectable_repeat_ = XkbSetDetectableAutoRepeat(dpy_, True, &supported) && supported;
    if (!detectable_repeat_) tindrelow::log_line("X server without detectable auto-repeat; filtering repeats by time");
    gdk_window_add_filter(nullptr, &X11GlobalShortcuts::filter, this);
  }

  ~X11GlobalShortcuts() override {
    if (!dpy_) return;
    gdk_window_remove_filter(nullptr, &X11GlobalShortcuts::filter, this);
    for (const Grab& g : grabs_) ungrab(g);
    XFlush(dpy_);
  }

  // The X server answers a grab at once.
  void register_hotkey(const Hotkey& hotkey, Registered done) override { done(grab_keys(hotkey)); }

  tindrelow::Status unregister_hotkey(const Hotkey& hotkey) override {
    auto it = std::find_if(grabs_.begin(), grabs_.end(), [&](const Grab& g) { return g.hotkey == hotkey; });
    if (it == grabs_.end()) return tindrelow::err("the hotkey is not registered");
    ungrab(*it);
    XFlush(dpy_);
    std::erase_if(down_, [&](const Grab& g) { return g.hotkey == hotkey; });
    grabs_.erase(it);
    return {};
  }

  bool is_registered(const Hotkey& hotkey) const override {
    return std::any_of(grabs_.begin(), grabs_.end(), [&](const Grab& g) { return g.hotkey == hotkey; });
  }

  void set_handler(ShortcutHandler handler) override { handler_ = std::move(handler); }

 private:
  struct Grab {
    Hotkey hotkey;
    KeyCode code;
    unsigned mods;  // X modifier mask without the lock bits
  };

  tindrelow::Status grab_keys(const Hotkey& hotkey) {
    if (!dpy_) return tindrelow::err("global hotkeys need an X11 display");
    if (is_registered(hotkey)) return tindrelow::err("the hotkey is already registered");
    const KeySym sym = keysym_for(hotkey.key);
    KeyCode code = sym == 0 ? 0 : XKeysymToKeycode(dpy_, sym);
    if (code == 0) return tindrelow::err("the keyboard has no " + std::string(key_name(hotkey.key)) + " key");
    Grab grab{hotkey, code, x_modifiers(hotkey.modifiers)};

    // The grab must also hold with Caps Lock or Num Lock on, so each lock combination is grabbed
    // too. Another client's grab of any of them refuses ours with BadAccess; then none is kept.
    std::vector<unsigned> done;
    for (unsigned locks : lock_variants()) {
      gdk_x11_display_error_trap_push(gdk_display_);
      XGrabKey(dpy_, code, grab.mods | locks, root_, False, GrabModeAsync, GrabModeAsync);
      int error = gdk_x11_display_error_trap_pop(gdk_display_);
      if (error != 0) {
        for (unsigned undo : done) ungrab_one(code, grab.mods | undo);
        return tindrelow::err(grab_error_text(error));
      }
      done.push_back(locks);
    }
    grabs_.push_back(grab);
    return {};
  }

  unsigned x_modifiers(uint8_t mods) const {
    unsigned m = 0;
    if (mods & Shift) m |= ShiftMask;
    if (mods & Control) m |= ControlMask;
    if (mods & Alt) m |= masks_.alt;
    if (mods & Super) m |= masks_.super;
    return m;
  }

  std::array<unsigned, 4> lock_variants() const {
    return {0u, static_cast<unsigned>(LockMask), masks_.num_lock, LockMask | masks_.num_lock};
  }

  std::string grab_error_text(int error) const {
    if (error == BadAccess) return "the key combination is already grabbed by another X client";
    char text[256] = {};
    XGetErrorText(dpy_, error, text, sizeof text);
    return "the X server refused the key grab: " + std::string(text);
  }

  void ungrab_one(KeyCode code, unsigned mods) {
    gdk_x11_display_error_trap_push(gdk_display_);
    XUngrabKey(dpy_, code, mods, root_);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_);
  }

  void ungrab(const Grab& g) {
    for (unsigned locks : lock_variants()) ungrab_one(g.code, g.mods | locks);
  }

  void deliver(const Hotkey& hotkey, bool pressed) {
    if (ShortcutHandler handler = handler_) handler(hotkey, pressed);
  }

  // Without detectable auto-repeat the server sends a release and a press with the same time
  // stamp for every repeat; such a release is not the end of the hold.
  bool is_repeat_release(const XKeyEvent& release) {
    if (detectable_repeat_ || XEventsQueued(dpy_, QueuedAfterReading) == 0) return false;
    XEvent next;
    XPeekEvent(dpy_, &next);
    return next.type == KeyPress && next.xkey.keycode == release.keycode && next.xkey.time == release.time;
  }

  GdkFilterReturn on_event(XEvent* event) {
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const XKeyEvent& key = event->xkey;
    auto down = std::find_if(down_.begin(), down_.end(), [&](const Grab& g) { return g.code == key.keycode; });
    if (event->type == KeyPress) {
      if (down != down_.end()) return GDK_FILTER_REMOVE;  // auto-repeat of a held hotkey
      const unsigned relevant = ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;
      const unsigned state = key.state & relevant & ~(LockMask | masks_.num_lock);
      auto grab = std::find_if(grabs_.begin(), grabs_.end(),
                               [&](const Grab& g) { return g.code == key.keycode && g.mods == state; });
      if (grab == grabs_.end()) return GDK_FILTER_CONTINUE;
      down_.push_back(*grab);
      Hotkey fired = grab->hotkey;
      deliver(fired, true);
      return GDK_FILTER_REMOVE;
    }
    // The release belongs to the held hotkey whatever modifiers are still down: users often let
    // go of Ctrl before the letter.
    if (down == down_.end()) return GDK_FILTER_CONTINUE;
    if (is_repeat_release(key)) return GDK_FILTER_REMOVE;
    Hotkey fired = down->hotkey;
    down_.erase(down);
    deliver(fired, false);
    return GDK_FILTER_REMOVE;
  }

  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
    return static_cast<X11GlobalShortcuts*>(self)->on_event(static_cast<XEvent*>(xevent));
  }

  GdkDisplay* gdk_display_ = nullptr;
  Display* dpy_ = nullptr;
  Window root_ = 0;
  ModifierMasks masks_;
  bool detectable_repeat_ = false;
  std::vector<Grab> grabs_;
  std::vector<Grab> down_;  // hotkeys whose key-down was delivered and whose key-up was not
  ShortcutHandler handler_;
};

}  // namespace

std::unique_ptr<GlobalShortcuts> make_x11_global_shortcuts() { return std::make_unique<X11GlobalShortcuts>(); }

// Opens on every display: on one that is not X11 each registration says why it fails.
const tindrelow::Backend<GlobalShortcuts> kX11Shortcuts{
    "x11", [](const tindrelow::Session& session) -> tindrelow::Result<std::shared_ptr<GlobalShortcuts>> {
      // Under XWayland the grabs would fire only while an X11 window has the focus.
      if (session.wayland) return tindrelow::err("a Wayland session");
      return std::shared_ptr<GlobalShortcuts>(make_x11_global_shortcuts());
    }};

}  // namespace hotkeys
