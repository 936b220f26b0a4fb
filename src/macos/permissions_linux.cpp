// X11 has nothing to grant: any program may record the microphone (through the sound server) and
// send keystrokes (through XTest), so both permissions read "granted" and there is no privacy
// pane to open.
#include "macos/macos.hpp"

namespace macos {

std::string mic_status() { return "granted"; }

bool accessibility_trusted(bool) { return true; }

tindrelow::Status open_system_settings(const std::string&) { return {}; }

namespace {

class Permissions final : public lib::Permissions {
 public:
  std::string mic_status() override { return macos::mic_status(); }
  bool accessibility_trusted(bool prompt) override { return macos::accessibility_trusted(prompt); }
  tindrelow::Status open_system_settings(const std::string& address) override {
    return macos::open_system_settings(address);
  }
};

}  // namespace

std::shared_ptr<lib::Permissions> permissions_port() { return std::make_shared<Permissions>(); }

}  // namespace macos
