#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status  // Xlib's macro would rename tindrelow::Status

#include <cstdlib>
#include <string>

#include "inject/inject_desktop.hpp"

namespace inject {

namespace {

class XTestKeySynth final : public KeySynth {
 public:
  tindrelow::Status synth_paste_keys() override {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
      const char* name = std::getenv("DISPLAY");
      return tindrelow::err("cannot open the X display \"" + std::string(name ? name : "") + "\"");
    }
    auto result = send(dpy);
    XCloseDisplay(dpy);
    return result;
  }

 private:
  static tindrelow::Status send(Display* dpy) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor))
      return tindrelow::err("the X server has no XTest extension");
    const KeyCode ctrl = XKeysymToKeycode(dpy, XK_Control_L);
    const KeyCode v = XKeysymToKeycode(dpy, XK_v);
    if (ctrl == 0) return tindrelow::err("the keyboard map has no Control key");
    if (v == 0) return tindrelow::err("the keyboard map has no V key");

    if (!XTestFakeKeyEvent(dpy, ctrl, True, CurrentTime)) return tindrelow::err("sending Control pressed failed");
    tindrelow::Status result;
    if (!XTestFakeKeyEvent(dpy, v, True, CurrentTime))
      result = tindrelow::err("sending V pressed failed");
    else if (!XTestFakeKeyEvent(dpy, v, False, CurrentTime))
      result = tindrelow::err("sending V released failed");
    // Control goes up even after a failed step: a synthesized modifier left down would stick.
    if (!XTestFakeKeyEvent(dpy, ctrl, False, CurrentTime) && result.ok())
      result = tindrelow::err("sending Control released failed");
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
