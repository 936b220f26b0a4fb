#include "lib/events.hpp"

#include "common/json.hpp"
#include "lib/app.hpp"

namespace lib {

std::string state_payload(std::string_view state, std::string_view detail) {
  tindrelow::Json p = tindrelow::Json::object();
  p["detail"] = std::string(detail);
  p["state"] = std::string(state);
  return tindrelow::to_compact(p);
}

void emit_state(App& app, std::string_view state, std::string_view detail) {
  if (!app.ports().events) return;
  app.events().emit(kStateEvent, state_payload(state, detail));
}

void emit_to_bar_listeners(App& app, std::string_view event, std::string payload_json) {
  if (!app.ports().events || !app.ports().windows || !app.windows().exists("bar")) return;
  // Broadcast like the state event: what makes these bar events is that they are sent only while
  // the bar exists.
  app.events().emit(event, std::move(payload_json));
}

void emit_mode(App& app, std::string_view mode) {
  emit_to_bar_listeners(app, kModeEvent, tindrelow::quote(mode));
}

void bar_partial(App& app, std::string_view text) {
  emit_to_bar_listeners(app, kPartialEvent, tindrelow::quote(text));
}

}  // namespace lib
