#pragma once
// The shell's built-in commands ("plugin:MODULE|COMMAND"): the gate of the grant table first,
// then the command itself. Commands that the grant table admits but that this shell does not
// offer answer with an error saying so.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app_config/app_config.hpp"
#include "common/json.hpp"
#include "lib/dispatch.hpp"
#include "lib/ports.hpp"
#include "shell/updater_commands.hpp"

namespace shell {

// The window requests the built-in commands need beyond the core's.
class ShellWindows : public lib::WindowHost {
 public:
  virtual std::vector<std::string> labels() = 0;
  virtual tindrelow::Status start_dragging(std::string_view label) = 0;
  virtual tindrelow::Result<lib::Position> outer_position(std::string_view label) = 0;
  virtual tindrelow::Result<lib::Position> inner_position(std::string_view label) = 0;
  virtual tindrelow::Result<lib::Size> inner_size(std::string_view label) = 0;
  virtual tindrelow::Result<double> scale_factor(std::string_view label) = 0;
  virtual tindrelow::Result<std::string> title(std::string_view label) = 0;
  virtual tindrelow::Result<bool> is_focused(std::string_view label) = 0;
  virtual tindrelow::Result<bool> is_maximized(std::string_view label) = 0;
};

class BuiltinHost {
 public:
  virtual ~BuiltinHost() = default;
  virtual const app_config::Context& context() = 0;
  virtual ShellWindows& windows() = 0;
  // Registers the page's listener and hands it what was sent before it listened.
  virtual void listen(const std::string& window, const std::string& event, uint64_t id) = 0;
  virtual void unlisten(const std::string& window, const std::string& event, uint64_t id) = 0;
  virtual void emit(const std::optional<std::string>& target, const std::string& event, std::string payload) = 0;
  // Opens the address with the system's default handler (the scope was checked already).
  virtual tindrelow::Status open_url(const std::string& url) = 0;
  virtual void exit(int code) = 0;
  virtual tindrelow::Status restart() = 0;
  // The self-updater's commands, or null when this shell has no updater.
  virtual UpdaterCommands* updater_commands() { return nullptr; }
};

bool is_builtin(std::string_view command);

// Checks the grant for the calling window and page context, runs the command and answers.
void handle_builtin(BuiltinHost& host, const lib::Call& call, app_config::ExecutionContext context);

}  // namespace shell
