#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status  // Xlib's macro would rename tindrelow::Status

#include <cstdlib>
#include <string>
#include <vector>

#include "inject/inject_desktop.hpp"

namespace inject {

namespace {

class XTestKeySynth final : public KeySynth {
 public:
  tindrelow::Status synth_paste_keys(const PasteChord& chord) override {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
      const char* name = std::getenv("DISPLAY");
      return tindrelow::err("cannot open the X display \"" + std::string(name ? name : "") + "\"");
    }
    auto result = send(dpy, chord);
    XCloseDisplay(dpy);
    return result;
  }

 private:
  struct Key {
    KeyCode code;
    std::string name;
  };

  static tindrelow::Status send(Display* dpy, const PasteChord& chord) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor))
      return tindrelow::err("the X server has no XTest extension");
    // Every key is looked up first, so that nothing is sent that could be left down.
    std::vector<Key> modifiers;
    for (PasteModifier m : chord.modifiers) {
      const bool ctrl = m == PasteModifier::Ctrl;
      modifiers.push_back({XKeysymToKeycode(dpy, ctrl ? XK_Control_L : XK_Shift_L), ctrl ? "Control" : "Shift"});
    }
    const bool v = chord.key == PasteKey::V;
    const Key key{XKeysymToKeycode(dpy, v ? XK_v : XK_Insert), v ? "V" : "Insert"};
    for (const Key& k : modifiers) {
      if (k.code == 0) return tindrelow::err("the keyboard map has no " + k.name + " key");
    }
    if (key.code == 0) return tindrelow::err("the keyboard map has no " + key.name + " key");

    tindrelow::Status result;
    size_t down = 0;
    for (const Key& k : modifiers) {
      if (!XTestFakeKeyEvent(dpy, k.code, True, CurrentTime)) {
        result = tindrelow::err("sending " + k.name + " pressed failed");
        break;
      }
      ++down;
    }
    if (result.ok() && !XTestFakeKeyEvent(dpy, key.code, True, CurrentTime))
      result = tindrelow::err("sending " + key.name + " pressed failed");
    else if (result.ok() && !XTestFakeKeyEvent(dpy, key.code, False, CurrentTime))
      result = tindrelow::err("sending " + key.name + " released failed");
    // The modifiers go up even after a failed step: a synthesized modifier left down would stick.
    for (size_t i = down; i-- > 0;) {
      if (!XTestFakeKeyEvent(dpy, modifiers[i].code, False, CurrentTime) && result.ok())
        result = tindrelow::err("sending " + modifiers[i].name + " released failed");
    }
    XSync(dpy, False);
    return result;
  }
};

}  // namespace

std::shared_ptr<KeySynth> make_xtest_key_synth() { return std::make_shared<XTestKeySynth>(); }

// Opens on every display: each keystroke opens the X display of its own and says when it cannot.
const tindrelow::Backend<KeySynth> kXTestKeys{
    "xtest", [](const tindrelow::Session& session) -> tindrelow::Result<std::shared_ptr<KeySynth>> {
      // Under XWayland its keystrokes would reach X11 windows only.
      if (session.wayland) return tindrelow::err("a Wayland session");
      return make_xtest_key_synth();
    }};

}  // namespace inject
