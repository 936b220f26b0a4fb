/*
 * Reports whether a cloud key is saved and the local server answers, either by blocking or through
 * a callback on a detached thread.
 */
#include "format/ai_status.hpp"

#include <thread>
#include <utility>

#include "cleanup/chars.hpp"
#include "format/chat.hpp"

namespace format {

tindrelow::SortedJson ai_status_json(const AiStatus& s) {
  return tindrelow::SortedJson{{"groq_key", s.groq_key}, {"ollama", s.ollama}};
}

bool key_is_set(std::string_view key) { return !cleanup::chars::trim(key).empty(); }

namespace {
// An empty std::function tests false; calling it would throw.
bool probe_or_default(const std::function<bool()>& probe) { return probe ? probe() : ollama_available(); }
}  // namespace

AiStatus ai_status(const std::function<bool()>& key_saved, const std::function<bool()>& probe) {
  AiStatus s;
  s.groq_key = key_saved();
  s.ollama = probe_or_default(probe);
  return s;
}

void ai_status_async(std::function<bool()> key_saved, std::function<void(AiStatus)> reply,
                     std::function<bool()> probe) {
  // Read before the thread starts, so key_saved need not outlive this call. What reply and probe
  // capture must stay valid until the thread is done.
  const bool key = key_saved();
  std::thread([key, reply = std::move(reply), probe = std::move(probe)] {
    reply(AiStatus{key, probe_or_default(probe)});
  }).detach();
}

}  // namespace format
