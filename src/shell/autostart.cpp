/*
 * Keeps launch at login as one desktop file whose presence is the whole state: enable writes it,
 * disable removes it and is_enabled looks whether it exists. The text is built anew on each enable
 * from the values given to the constructor. Arguments pass through two layers of escaping, first
 * the Exec quoting and then that of desktop file strings, in that order.
 */
#include "shell/autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <unistd.h>

#include "common/fs.hpp"

namespace shell {

namespace fs = std::filesystem;
using tindrelow::err;

tindrelow::Result<fs::path> xdg_config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty value is treated as unset and HOME is tried next.
  if (xdg && xdg[0] == '/') return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return fs::path(home) / ".config";
  return err("neither XDG_CONFIG_HOME nor HOME names an absolute directory");
}

std::string desktop_exec_arg(std::string_view arg) {
  // Reserved characters make the argument quoted; inside quotes ", `, $ and \ are escaped.
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument is quoted as well, since it would otherwise vanish from the line.
  bool quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    // Doubled whether quoted or not, because a single % starts a field code in an Exec line: "50%"
    // becomes "50%%".
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

namespace {

// A desktop file's string value escapes the backslash itself once more.
std::string desktop_value(std::string_view s) {
  std::string out;
  for (char c : s) {
    // With the Exec quoting done before, /opt/a$b becomes "/opt/a\$b" and is written to the file
    // as "/opt/a\\$b".
    if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

bool has_control(std::string_view s) {
  // Unsigned, so that the bytes of UTF-8 text from 0x80 up are not taken for negative values and
  // refused. A line break let through would start a new line in the entry.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

XdgAutostart::XdgAutostart(fs::path config_home, std::string identifier, std::string name, fs::path program,
                           std::vector<std::string> args)
    : config_home_(std::move(config_home)),
      identifier_(std::move(identifier)),
      name_(std::move(name)),
      program_(std::move(program)),
      args_(std::move(args)) {}

fs::path XdgAutostart::entry_path() const { return config_home_ / "autostart" / (identifier_ + ".desktop"); }

tindrelow::Result<std::string> XdgAutostart::entry_text() const {
  if (!program_.is_absolute()) return err("launch at login: the program path is not absolute");
  std::string exec = desktop_exec_arg(program_.string());
  if (has_control(program_.string())) return err("launch at login: the program path cannot go in a desktop entry");
  for (const auto& a : args_) {
    if (has_control(a)) return err("launch at login: an argument cannot go in a desktop entry");
    exec += " " + desktop_exec_arg(a);
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" + name_ + "\n"
         "Comment=Start " + name_ + " at login\n"
         "Exec=" + desktop_value(exec) + "\n"
         "Terminal=false\n"
         "NoDisplay=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

tindrelow::Status XdgAutostart::enable() {
  auto text = entry_text();
  if (!text) return err(text.error());
  const fs::path path = entry_path();
  if (auto st = tindrelow::create_dirs(path.parent_path()); !st) return err("launch at login: " + st.error());
  fs::path tmp = path;
  // The temporary file lies beside the entry, and its name does not end in ".desktop".
  tmp += ".tmp";
  if (auto st = tindrelow::write_file_replacing(path, tmp, *text); !st) return err("launch at login: " + st.error());
  return {};
}

tindrelow::Status XdgAutostart::disable() {
  const fs::path path = entry_path();
  // A missing entry counts as success, so disabling twice is fine.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return err("launch at login: " + tindrelow::os_error_text(errno));
  }
  return {};
}

tindrelow::Result<bool> XdgAutostart::is_enabled() {
  std::error_code ec;
  // A missing file is a plain false and leaves ec clear; ec is set when the check itself fails,
  // for example on a directory that may not be searched.
  bool exists = fs::exists(entry_path(), ec);
  if (ec) return err("launch at login: " + ec.message());
  return exists;
}

}  // namespace shell
