#pragma once
// Which page listens to which event, and what to do with an event that a page does not listen to
// yet. Events sent to a window before its page listened to that name (the page is still loading,
// or setup reported a hotkey error before any script ran) are kept, a few per name, and handed to
// the page's first listener of that name, so a start-up error is never lost. Main thread only.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace shell {

class EventHub {
 public:
  // Pending events kept per window and event name; older ones are dropped first.
  static constexpr size_t kPendingPerEvent = 16;

  struct Delivery {
    std::string window;
    std::string event;
    std::string payload;  // JSON text
  };

  void add_window(const std::string& window);
  void remove_window(const std::string& window);
  // A new document was committed in the window: its listeners are gone; pending events stay for
  // the new document.
  void page_loaded(const std::string& window);

  // Registers a listener; returns the pending events of that name to deliver to it now.
  std::vector<Delivery> listen(const std::string& window, const std::string& event, uint64_t id);
  void unlisten(const std::string& window, const std::string& event, uint64_t id);

  // An event to every window (no target) or to one; returns the deliveries to make now.
  std::vector<Delivery> emit(const std::optional<std::string>& target, const std::string& event,
                             const std::string& payload);

  bool listens(const std::string& window, const std::string& event) const;

 private:
  struct Page {
    std::map<std::string, std::set<uint64_t>> listeners;
    std::set<std::string> ever_listened;  // since the document loaded
    std::map<std::string, std::deque<std::string>> pending;
  };
  void offer(const std::string& window, Page& page, const std::string& event, const std::string& payload,
             std::vector<Delivery>& out);
  std::map<std::string, Page> pages_;
};

}  // namespace shell
