#pragma once
// Launch at login as an XDG autostart entry: "<config home>/autostart/<identifier>.desktop".
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "lib/ports.hpp"

namespace shell {

// $XDG_CONFIG_HOME when it names an absolute path, else $HOME/.config; fails when neither does.
tindrelow::Result<std::filesystem::path> xdg_config_home();

// One argument of an Exec line, quoted by the Desktop Entry rules where needed ("%" doubled).
std::string desktop_exec_arg(std::string_view arg);

class XdgAutostart final : public lib::LaunchAtLogin {
 public:
  XdgAutostart(std::filesystem::path config_home, std::string identifier, std::string name,
               std::filesystem::path program, std::vector<std::string> args);

  tindrelow::Status enable() override;
  tindrelow::Status disable() override;
  tindrelow::Result<bool> is_enabled() override;

  std::filesystem::path entry_path() const;
  // The entry's text; fails for a program path or argument that a desktop file cannot carry.
  tindrelow::Result<std::string> entry_text() const;

 private:
  std::filesystem::path config_home_;
  std::string identifier_, name_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
};

}  // namespace shell
