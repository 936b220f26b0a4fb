#pragma once
// The shell's gate for its built-in commands ("plugin:MODULE|COMMAND"), checked natively per
// calling window against the compiled grant table, and the URL opener's scope.
#include <optional>
#include <string>
#include <string_view>

#include "app_config/app_config.hpp"
#include "common/result.hpp"

namespace shell {

// "*" matches any run of characters (also none); every other character matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

// Admits the call when an entry of the command's key has the calling page's context and a
// window pattern matching the calling window's label; otherwise the error names the command.
tindrelow::Status check_builtin(const app_config::Grants& grants, std::string_view command, std::string_view window,
                               app_config::ExecutionContext context);

// The opener's scope: the address must match an allowed pattern whose entry names the same
// program (ours name none, so a request naming a program is refused), and no denied one.
tindrelow::Status check_open_url(const app_config::Grants& grants, std::string_view url,
                                 const std::optional<std::string>& with);

}  // namespace shell
