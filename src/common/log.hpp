#pragma once
// Diagnostics: one line each on standard error, prefixed "[tindrelow] ".
#include <functional>
#include <string_view>

namespace tindrelow {

// Writes "[tindrelow] " + text + "\n" to standard error (or to the installed sink).
void log_line(std::string_view text);

// Tests and the headless driver capture diagnostics; an empty function restores stderr.
void set_log_sink(std::function<void(std::string_view line)> sink);

}  // namespace tindrelow
