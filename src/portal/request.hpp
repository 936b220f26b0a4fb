#pragma once
// The desktop portal's calling convention: a method answers at once with a request object and
// later, perhaps after asking the user, with that object's Response signal (a code and a
// dictionary of results). Such a call is either answered through a callback from the calling
// thread's main context (the main loop goes on serving meanwhile) or waited for on a main context
// of its own, so that nothing else of the program runs meanwhile on the calling thread.
#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"

namespace portal {

inline constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";

// A GVariant owned by its holder.
using Variant = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;
inline Variant own(GVariant* v) { return Variant(v, &g_variant_unref); }

// The response codes.
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kCancelled = 1;

struct Response {
  uint32_t code = 2;
  Variant results{nullptr, &g_variant_unref};  // a{sv}
};

// The session bus, or why there is none.
tindrelow::Result<GDBusConnection*> session_bus();

// The error's message (freeing it), or the fallback without one.
std::string take_message(GError* e, const char* fallback);

// The version the portal offers of the interface; an error when the portal does not run or
// offers no such interface.
tindrelow::Result<uint32_t> interface_version(GDBusConnection* bus, const char* interface);

using Answered = std::function<void(tindrelow::Result<Response>)>;

// A call whose Response is awaited. Withdrawing it asks the portal to close the request (and any
// dialog it shows); the callback is then never called.
class PendingCall {
 public:
  virtual ~PendingCall() = default;
  virtual void withdraw() = 0;
};

// Calls a method whose answer comes as a Response and returns at once; `done` is called once,
// from the thread-default main context of the caller, with what call_with_response would return.
std::shared_ptr<PendingCall> call_with_response_async(GDBusConnection* bus, const char* interface, const char* method,
                                                      const std::function<GVariant*(const std::string& token)>& params,
                                                      std::chrono::milliseconds limit, Answered done);

// CreateSession the same way: `done` hears the new session's object path, or why there is none.
std::shared_ptr<PendingCall> create_session_async(GDBusConnection* bus, const char* interface,
                                                  std::chrono::milliseconds limit,
                                                  std::function<void(tindrelow::Result<std::string>)> done);

// Calls a method whose answer comes as a Response, and waits for it. params builds the arguments from the handle
// token the options dictionary must carry (as "handle_token"). Fails with the D-Bus error, or
// when no Response came within the time limit.
tindrelow::Result<Response> call_with_response(GDBusConnection* bus, const char* interface, const char* method,
                                               const std::function<GVariant*(const std::string& token)>& params,
                                               std::chrono::milliseconds limit);

// CreateSession of a session-based interface (GlobalShortcuts, RemoteDesktop): the new session's
// object path, or why there is none.
tindrelow::Result<std::string> create_session(GDBusConnection* bus, const char* interface,
                                              std::chrono::milliseconds limit);

// A token unique in this process, for handle_token and session_handle_token.
std::string new_token();

// The object path held by a results entry (given as an object path or as a string); empty when
// the entry is missing.
std::string path_entry(GVariant* results, const char* key);

}  // namespace portal
