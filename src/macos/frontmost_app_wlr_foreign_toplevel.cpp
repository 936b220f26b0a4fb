// The application in front on wlroots compositors (sway, Hyprland and their kin), through their
// foreign-toplevel-management protocol: the compositor tells its clients about every toplevel
// window, its application id, its title and whether it is the active one, and tells again each
// time one of them changes. It does so for native Wayland windows and for X11 ones through
// XWayland alike (sway gives an X11 window its class as the application id), so the application
// id stands where the X11 backend has the window's class.
//
// A connection of its own, read by a thread of its own: the compositor keeps sending titles and
// states whether or not anyone asks, and a client that stops reading is one it disconnects. The
// pipeline's thread asks; before it answers, the compositor is sent a round trip, so the answer
// holds every change made before the question, as the X11 backend's does.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/log.hpp"
#include "macos/macos.hpp"
#include "wayland/registry.hpp"
#include "wayland/wlr-foreign-toplevel-management-unstable-v1-client.h"

namespace macos {

namespace {

// A compositor that does not answer a round trip within this long is answered for from what is
// known.
constexpr auto kRoundTripWait = std::chrono::seconds(2);

struct Toplevel {
  std::string app_id, title;
  bool activated = false;
};

// Everything but the constructor, start() and query() runs on the connection's thread.
class ForeignToplevels final : public lib::FrontmostApp {
 public:
  ~ForeignToplevels() override {
    if (thread_.joinable()) {
      stop_ = true;
      conn_->wake();
      thread_.join();
    }
    for (auto& [handle, window] : windows_) zwlr_foreign_toplevel_handle_v1_destroy(handle);
    for (wl_callback* callback : syncs_) wl_callback_destroy(callback);
    if (manager_) zwlr_foreign_toplevel_manager_v1_destroy(manager_);
  }

  tindrelow::Status start() {
    auto conn = wayland::Connection::open();
    if (!conn) return tindrelow::err(conn.error());
    conn_ = std::move(*conn);
    manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
        conn_->bind(&zwlr_foreign_toplevel_manager_v1_interface, 3));
    if (!manager_) return tindrelow::err("the compositor does not tell which window is active");
    static const zwlr_foreign_toplevel_manager_v1_listener listener = {&ForeignToplevels::on_toplevel,
                                                                       &ForeignToplevels::on_finished};
    zwlr_foreign_toplevel_manager_v1_add_listener(manager_, &listener, this);
    // The windows already open, with their state, arrive now.
    if (auto st = conn_->roundtrip(); !st) return tindrelow::err(st.error());
    thread_ = std::thread([this] { serve(); });
    return {};
  }

  std::optional<lib::FrontApp> query() override {
    std::unique_lock lock(mu_);
    if (gone_) return std::nullopt;
    const uint64_t wanted = ++asked_;
    lock.unlock();
    conn_->wake();
    lock.lock();
    (void)answered_.wait_for(lock, kRoundTripWait, [&] { return gone_ || synced_ >= wanted; });
    if (gone_) return std::nullopt;
    return front_;
  }

 private:
  void serve() {
    while (!stop_) {
      send_round_trips();
      if (!conn_->serve_once()) {
        fail("lost the connection to the Wayland compositor");
        return;
      }
    }
  }

  // One round trip for all the questions asked since the last one was sent.
  void send_round_trips() {
    uint64_t asked = 0;
    {
      std::lock_guard lock(mu_);
      asked = asked_;
    }
    if (asked == sent_) return;
    sent_ = asked;
    wl_callback* callback = wl_display_sync(conn_->display());
    static const wl_callback_listener listener = {&ForeignToplevels::on_round_trip};
    wl_callback_add_listener(callback, &listener, this);
    syncs_.push_back(callback);
    targets_.push_back(asked);
  }

  // Round trips end in the order they were sent.
  static void on_round_trip(void* self, wl_callback* callback, uint32_t) {
    auto* s = static_cast<ForeignToplevels*>(self);
    wl_callback_destroy(callback);
    s->syncs_.pop_front();
    {
      std::lock_guard lock(s->mu_);
      s->synced_ = s->targets_.front();
    }
    s->targets_.pop_front();
    s->answered_.notify_all();
  }

  void fail(const std::string& why) {
    {
      std::lock_guard lock(mu_);
      if (gone_) return;
      gone_ = true;
    }
    answered_.notify_all();
    tindrelow::log_line("frontmost: " + why + "; no application is in front from now on");
  }

  static void on_toplevel(void* self, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
    auto* s = static_cast<ForeignToplevels*>(self);
    // Which outputs show a window and which window is another's dialog do not matter here.
    static const zwlr_foreign_toplevel_handle_v1_listener listener = {
        &ForeignToplevels::on_title,  &ForeignToplevels::on_app_id, &ForeignToplevels::on_output,
        &ForeignToplevels::on_output, &ForeignToplevels::on_state,  &ForeignToplevels::on_done,
        &ForeignToplevels::on_closed, &ForeignToplevels::on_parent};
    s->windows_[handle];
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &listener, s);
  }

  static void on_finished(void* self, zwlr_foreign_toplevel_manager_v1*) {
    static_cast<ForeignToplevels*>(self)->fail("the compositor stopped telling which window is active");
  }

  // Title, application id and state come one at a time, only when they change, and hold from the
  // "done" after them.
  static void on_title(void* self, zwlr_foreign_toplevel_handle_v1* handle, const char* title) {
    static_cast<ForeignToplevels*>(self)->windows_[handle].title = title;
  }
  static void on_app_id(void* self, zwlr_foreign_toplevel_handle_v1* handle, const char* app_id) {
    static_cast<ForeignToplevels*>(self)->windows_[handle].app_id = app_id;
  }
  static void on_output(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
  static void on_parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}
  static void on_state(void* self, zwlr_foreign_toplevel_handle_v1* handle, wl_array* states) {
    bool activated = false;
    const auto* begin = static_cast<const uint32_t*>(states->data);
    for (size_t i = 0; i < states->size / sizeof(uint32_t); ++i) {
      if (begin[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) activated = true;
    }
    static_cast<ForeignToplevels*>(self)->windows_[handle].activated = activated;
  }

  static void on_done(void* self, zwlr_foreign_toplevel_handle_v1* handle) {
    auto* s = static_cast<ForeignToplevels*>(self);
    const Toplevel& now = s->windows_[handle];
    std::lock_guard lock(s->mu_);
    if (now.activated) {
      s->front_handle_ = handle;
      s->front_ = lib::FrontApp{now.app_id, now.title};
    } else if (s->front_handle_ == handle) {
      // Another window that becomes the active one may be told of before or after this one.
      s->front_handle_ = nullptr;
      s->front_.reset();
    }
  }

  static void on_closed(void* self, zwlr_foreign_toplevel_handle_v1* handle) {
    auto* s = static_cast<ForeignToplevels*>(self);
    s->windows_.erase(handle);
    zwlr_foreign_toplevel_handle_v1_destroy(handle);
    std::lock_guard lock(s->mu_);
    if (s->front_handle_ == handle) {
      s->front_handle_ = nullptr;
      s->front_.reset();
    }
  }

  std::unique_ptr<wayland::Connection> conn_;
  zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;
  std::map<zwlr_foreign_toplevel_handle_v1*, Toplevel> windows_;
  std::deque<wl_callback*> syncs_;
  std::deque<uint64_t> targets_;  // the question each round trip in syncs_ answers
  uint64_t sent_ = 0;

  std::thread thread_;
  std::atomic<bool> stop_{false};

  // Shared with the asking thread.
  std::mutex mu_;
  std::condition_variable answered_;
  uint64_t asked_ = 0, synced_ = 0;
  bool gone_ = false;
  zwlr_foreign_toplevel_handle_v1* front_handle_ = nullptr;
  std::optional<lib::FrontApp> front_;
};

}  // namespace

const tindrelow::Backend<lib::FrontmostApp> kForeignToplevelFrontmost{
    "wlr-foreign-toplevel",
    [](const tindrelow::Session& session) -> tindrelow::Result<std::shared_ptr<lib::FrontmostApp>> {
      if (!session.wayland) return tindrelow::err("an X11 session");
      auto toplevels = std::make_shared<ForeignToplevels>();
      if (auto st = toplevels->start(); !st) return tindrelow::err(st.error());
      return std::shared_ptr<lib::FrontmostApp>(std::move(toplevels));
    }};

}  // namespace macos
