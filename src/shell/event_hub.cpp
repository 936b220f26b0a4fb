/*
 * Sorts each event, per window, into one of three outcomes: delivered now if the page listens to
 * it, queued if the page has not listened to it since loading, dropped if it listened and stopped.
 * The hub sends nothing itself; listen and emit return deliveries that the caller must carry out.
 */
#include "shell/event_hub.hpp"

namespace shell {

// Adding a window twice keeps its listeners and pending events.
void EventHub::add_window(const std::string& window) { pages_.try_emplace(window); }

void EventHub::remove_window(const std::string& window) { pages_.erase(window); }

void EventHub::page_loaded(const std::string& window) {
  // The new document has no listeners yet; what was never delivered waits for it.
  Page& page = pages_[window];
  page.listeners.clear();
  // Without this, events sent before the new document listens would be dropped instead of queued.
  page.ever_listened.clear();
}

// For an unknown window nothing is registered and nothing is returned.
std::vector<EventHub::Delivery> EventHub::listen(const std::string& window, const std::string& event, uint64_t id) {
  std::vector<Delivery> out;
  auto it = pages_.find(window);
  if (it == pages_.end()) return out;
  Page& page = it->second;
  page.listeners[event].insert(id);
  page.ever_listened.insert(event);
  if (auto p = page.pending.find(event); p != page.pending.end()) {
    // The queue is handed over once, oldest first; a second listener of the same name gets none of
    // it.
    for (auto& payload : p->second) out.push_back({window, event, std::move(payload)});
    page.pending.erase(p);
  }
  return out;
}

void EventHub::unlisten(const std::string& window, const std::string& event, uint64_t id) {
  auto it = pages_.find(window);
  if (it == pages_.end()) return;
  auto l = it->second.listeners.find(event);
  if (l == it->second.listeners.end()) return;
  l->second.erase(id);
  // offer and listens only test whether the name is present, so an empty set must not stay behind.
  if (l->second.empty()) it->second.listeners.erase(l);
}

bool EventHub::listens(const std::string& window, const std::string& event) const {
  auto it = pages_.find(window);
  return it != pages_.end() && it->second.listeners.count(event) > 0;
}

// Adds at most one delivery per window, however many ids listen.
void EventHub::offer(const std::string& window, Page& page, const std::string& event, const std::string& payload,
                     std::vector<Delivery>& out) {
  if (page.listeners.count(event)) {
    out.push_back({window, event, payload});
    return;
  }
  // A page that listened once and let go does not want the event; only a page that has not
  // listened yet gets it later.
  if (page.ever_listened.count(event)) return;
  auto& q = page.pending[event];
  // The newest payload always stays: a 17th pushes out the first.
  q.push_back(payload);
  while (q.size() > kPendingPerEvent) q.pop_front();
}

std::vector<EventHub::Delivery> EventHub::emit(const std::optional<std::string>& target, const std::string& event,
                                               const std::string& payload) {
  std::vector<Delivery> out;
  if (target) {
    auto it = pages_.find(*target);
    if (it != pages_.end()) offer(it->first, it->second, event, payload, out);
    return out;
  }
  for (auto& [window, page] : pages_) offer(window, page, event, payload, out);
  return out;
}

}  // namespace shell
