#include "format/ai_status.hpp"
#include "lib/app_state.hpp"
#include "lib/command_groups.hpp"

namespace lib {

void add_ai_commands(Dispatcher& t) {
  // The probe of the local chat server takes up to 2 s: it runs off the main thread so the
  // settings window stays responsive, and the call is answered when it ends.
  t.add(async_command("ai_status", Needs::State, {}, [](Context& c, Responder responder) {
    std::shared_ptr<AppState> state = c.state;
    format::ai_status_async(
        [state] { return format::key_is_set(state->settings.lock()->groq_api_key); },
        [responder](format::AiStatus s) { responder.ok_json(tindrelow::to_compact(format::ai_status_json(s))); });
  }));
}

}  // namespace lib
