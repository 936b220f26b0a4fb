#pragma once
// Events from the native side to the pages. The state and download-progress events always go
// out; the bar's events (mode, partial, level, last take) only while a window "bar" exists.
// Emitting never fails towards the caller and may happen on any thread.
#include <string>
#include <string_view>

namespace lib {

class App;

inline constexpr std::string_view kStateEvent = "tindrelow://state";
inline constexpr std::string_view kModeEvent = "tindrelow://mode";
inline constexpr std::string_view kPartialEvent = "tindrelow://partial";
inline constexpr std::string_view kLevelEvent = "tindrelow://level";
inline constexpr std::string_view kHasLastEvent = "tindrelow://haslast";
inline constexpr std::string_view kDownloadProgressEvent = "tindrelow://download-progress";
// The standing hotkey failure changed: its text, or null once both hotkeys are registered.
inline constexpr std::string_view kHotkeyFailureEvent = "tindrelow://hotkey-failure";

// {"detail": ..., "state": ...}, keys in ascending order.
std::string state_payload(std::string_view state, std::string_view detail);

void emit_state(App& app, std::string_view state, std::string_view detail);
void emit_mode(App& app, std::string_view mode);
void bar_partial(App& app, std::string_view text);

// Sends a bar event with a JSON payload only while the bar window exists.
void emit_to_bar_listeners(App& app, std::string_view event, std::string payload_json);

}  // namespace lib
