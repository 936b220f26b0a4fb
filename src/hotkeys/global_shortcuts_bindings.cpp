/*
 * Serves desktops where the user's own key bindings launch the program to pass on a key event. It
 * grabs no keys and delivers no events: it keeps a list of the hotkeys asked for and supplies the
 * command line for a binding. A successful registration therefore means only that the hotkey is on
 * the list.
 */
#include "hotkeys/global_shortcuts_bindings.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace hotkeys {

namespace {

class CompositorBindings final : public GlobalShortcuts {
 public:
  void register_hotkey(const Hotkey& hotkey, Registered done) override {
    if (is_registered(hotkey)) return done(tindrelow::err("the hotkey is already registered"));
    wanted_.push_back(hotkey);
    // Called after the hotkey is listed, so a callback that asks is_registered already gets true.
    done({});
  }
  tindrelow::Status unregister_hotkey(const Hotkey& hotkey) override {
    auto it = std::find(wanted_.begin(), wanted_.end(), hotkey);
    if (it == wanted_.end()) return tindrelow::err("the hotkey is not registered");
    wanted_.erase(it);
    return {};
  }
  bool is_registered(const Hotkey& hotkey) const override {
    return std::find(wanted_.begin(), wanted_.end(), hotkey) != wanted_.end();
  }
  // Key events come through the hand-over, not through a handler of this service.
  void set_handler(ShortcutHandler) override {}
  std::optional<std::string> binding_command(std::string_view slot, std::string_view edge) const override {
    std::error_code ec;
    // On Linux this link names the running executable, so the binding gets its full path. If it
    // cannot be read, the bare name is used, as in "tindrelow --hotkey show press".
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (ec ? std::string("tindrelow") : exe.string()) + " " + kHotkeyArg + " " + std::string(slot) + " " +
           std::string(edge);
  }

 private:
  std::vector<Hotkey> wanted_;
};

}  // namespace

std::unique_ptr<GlobalShortcuts> make_compositor_binding_shortcuts() { return std::make_unique<CompositorBindings>(); }

const tindrelow::Backend<GlobalShortcuts> kCompositorBindings{
    "compositor-bindings", [](const tindrelow::Session&) -> tindrelow::Result<std::shared_ptr<GlobalShortcuts>> {
      return std::shared_ptr<GlobalShortcuts>(make_compositor_binding_shortcuts());
    }};

}  // namespace hotkeys
