#pragma once
// The page command `ai_status`: whether a cloud key is saved and whether the local chat server
// answers. Kept free of the application state so the command dispatcher can register it with
// what it owns:
//
//   // key_saved reads the settings under their lock and releases it before returning
//   auto key_saved = [&state] { std::lock_guard l(state.settings_mu); return format::key_is_set(state.settings.groq_api_key); };
//   format::ai_status_async(key_saved, [responder](format::AiStatus s) { responder.resolve(format::ai_status_json(s)); });
//
// The async form takes the key check on the calling thread and runs the probe (up to 2 s) on a
// thread of its own, so the main thread and its windows never wait for it.
#include <functional>
#include <string_view>

#include "common/json.hpp"

namespace format {

struct AiStatus {
  bool groq_key = false;  // a cloud key is saved (not blank after trimming)
  bool ollama = false;    // the local chat server answered the probe
  bool operator==(const AiStatus&) const = default;
};

// {"groq_key": …, "ollama": …}, keys in ascending order.
tindrelow::SortedJson ai_status_json(const AiStatus& s);

// A key counts as saved when it is not blank after trimming.
bool key_is_set(std::string_view key);

// Blocking: the key check, then the probe (format::ollama_available by default); no lock is held
// by this function itself.
AiStatus ai_status(const std::function<bool()>& key_saved, const std::function<bool()>& probe = {});

// Non-blocking: `key_saved` runs before this returns; the probe and then `reply` run on a
// detached thread. `reply` is called exactly once.
void ai_status_async(std::function<bool()> key_saved, std::function<void(AiStatus)> reply,
                     std::function<bool()> probe = {});

}  // namespace format
