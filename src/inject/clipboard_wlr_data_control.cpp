// The clipboard through the data-control protocol of wlroots compositors (and KDE's), on a
// Wayland connection of its own. Unlike a window's clipboard, it may be read and set without the
// keyboard focus, which the program never has while it pastes into another application. A thread
// of its own serves the connection: while the program's text is on the clipboard, every
// application that pastes asks this thread for it. The primary selection (version 2 of the
// protocol) is served the same way, beside the clipboard.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "inject/inject_wayland.hpp"
#include "wayland/registry.hpp"
#include "wayland/wlr-data-control-unstable-v1-client.h"

namespace inject {

namespace {

using TextResult = tindrelow::Result<std::optional<std::string>>;

constexpr int kReadTimeoutMs = 2000;
const char* const kTextTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"};

// Writes the text into a pasting application's pipe on a thread of its own, so that a reader
// that takes its time never holds up the connection.
void serve_text(int fd, std::string text) {
  std::thread([fd, text = std::move(text)] {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::close(fd);
  }).detach();
}

// Everything but the constructor and the public calls runs on the connection's thread.
class DataControlClipboard final : public Clipboard {
 public:
  ~DataControlClipboard() override {
    if (thread_.joinable()) {
      stop_ = true;
      conn_->wake();
      thread_.join();
    }
    for (auto* offer : offers_) zwlr_data_control_offer_v1_destroy(offer);
    for (Selection* s : {&clipboard_, &primary_}) {
      if (s->source) zwlr_data_control_source_v1_destroy(s->source);
    }
    if (device_) zwlr_data_control_device_v1_destroy(device_);
    if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
    if (seat_) wl_seat_destroy(seat_);
  }

  tindrelow::Status start() {
    auto conn = wayland::Connection::open();
    if (!conn) return tindrelow::err(conn.error());
    conn_ = std::move(*conn);
    manager_ = static_cast<zwlr_data_control_manager_v1*>(conn_->bind(&zwlr_data_control_manager_v1_interface, 2));
    if (!manager_) return tindrelow::err("the compositor offers no data-control clipboard");
    has_primary_ = zwlr_data_control_manager_v1_get_version(manager_) >= 2;
    seat_ = static_cast<wl_seat*>(conn_->bind(&wl_seat_interface, 1));
    if (!seat_) return tindrelow::err("the compositor has no seat");
    device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
    static const zwlr_data_control_device_v1_listener device_listener = {
        &DataControlClipboard::on_data_offer, &DataControlClipboard::on_selection,
        &DataControlClipboard::on_finished, &DataControlClipboard::on_primary_selection};
    zwlr_data_control_device_v1_add_listener(device_, &device_listener, this);
    // The current selections arrive now.
    if (auto st = conn_->roundtrip(); !st) return tindrelow::err(st.error());
    thread_ = std::thread([this] { serve(); });
    return {};
  }

  TextResult get_text() override { return get(clipboard_); }
  tindrelow::Status set_text(std::string_view text) override { return set(clipboard_, text); }

  // A compositor with only the first version of the protocol has no primary selection for it.
  TextResult get_primary_text() override {
    if (!has_primary_) return Clipboard::get_primary_text();
    return get(primary_);
  }
  tindrelow::Status set_primary_text(std::string_view text) override {
    if (!has_primary_) return Clipboard::set_primary_text(text);
    return set(primary_, text);
  }

 private:
  // The clipboard or the primary selection: the compositor's current offer, and the program's
  // own source with its text while the program holds it.
  struct Selection {
    zwlr_data_control_offer_v1* offer = nullptr;
    zwlr_data_control_source_v1* source = nullptr;
    std::string text;
  };

  TextResult get(Selection& which) {
    // The pipe is read here, off the connection's thread: when the text is the program's own,
    // that thread is the one writing it.
    auto fd = on_thread<tindrelow::Result<int>>([this, &which]() -> tindrelow::Result<int> { return receive(which); });
    if (!fd) return tindrelow::err(fd.error());
    if (*fd < 0) return std::optional<std::string>();
    return read_all(*fd);
  }

  tindrelow::Status set(Selection& which, std::string_view text) {
    return on_thread<tindrelow::Status>(
        [this, &which, copy = std::string(text)]() -> tindrelow::Status { return offer(which, copy); });
  }

  // Runs the task on the connection's thread and waits for its answer.
  template <class R>
  R on_thread(std::function<R()> task) {
    if (gone_) return tindrelow::err(gone_text());
    auto done = std::make_shared<std::promise<R>>();
    auto answer = done->get_future();
    {
      std::lock_guard lock(mu_);
      tasks_.push_back([task = std::move(task), done] { done->set_value(task()); });
    }
    conn_->wake();
    return answer.get();
  }

  std::string gone_text() {
    std::lock_guard lock(mu_);
    return gone_why_;
  }

  void serve() {
    while (!stop_) {
      if (!conn_->serve_once()) fail("lost the connection to the Wayland compositor");
      std::deque<std::function<void()>> batch;
      {
        std::lock_guard lock(mu_);
        batch.swap(tasks_);
      }
      for (auto& t : batch) t();
      if (gone_) {
        // Answer whatever still comes in with the reason, until the program ends.
        while (!stop_) {
          conn_->wait_for_wake();
          std::deque<std::function<void()>> rest;
          {
            std::lock_guard lock(mu_);
            rest.swap(tasks_);
          }
          for (auto& t : rest) t();
        }
      }
    }
  }

  void fail(std::string why) {
    {
      std::lock_guard lock(mu_);
      if (gone_) return;
      gone_why_ = std::move(why);
    }
    gone_ = true;
    tindrelow::log_line("clipboard: " + gone_text());
  }

  // A pipe whose read end will carry the selection's text; -1 when it holds no text.
  tindrelow::Result<int> receive(const Selection& which) {
    if (gone_) return tindrelow::err(gone_text());
    if (!which.offer) return -1;
    const std::set<std::string>& types = types_[which.offer];
    const char* type = nullptr;
    for (const char* t : kTextTypes) {
      if (types.count(t)) {
        type = t;
        break;
      }
    }
    if (!type) return -1;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return tindrelow::err("cannot make a pipe: " + tindrelow::os_error_text(errno));
    zwlr_data_control_offer_v1_receive(which.offer, type, p[1]);
    wl_display_flush(conn_->display());
    ::close(p[1]);
    return p[0];
  }

  static TextResult read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int rc = ::poll(&p, 1, kReadTimeoutMs);
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) {
        ::close(fd);
        return tindrelow::err("the application that holds the clipboard did not hand over its text");
      }
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(out));
  }

  tindrelow::Status offer(Selection& which, const std::string& text) {
    if (gone_) return tindrelow::err(gone_text());
    auto* source = zwlr_data_control_manager_v1_create_data_source(manager_);
    for (const char* t : kTextTypes) zwlr_data_control_source_v1_offer(source, t);
    static const zwlr_data_control_source_v1_listener listener = {&DataControlClipboard::on_send,
                                                                   &DataControlClipboard::on_cancelled};
    zwlr_data_control_source_v1_add_listener(source, &listener, this);
    if (&which == &primary_) {
      zwlr_data_control_device_v1_set_primary_selection(device_, source);
    } else {
      zwlr_data_control_device_v1_set_selection(device_, source);
    }
    if (which.source) zwlr_data_control_source_v1_destroy(which.source);
    which.source = source;
    which.text = text;
    // The selection event for the new source comes back before this returns, so a read that
    // follows sees the new text.
    if (auto st = conn_->roundtrip(); !st) {
      fail(st.error());
      return tindrelow::err(st.error());
    }
    return {};
  }

  static void on_data_offer(void* self, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    auto* s = static_cast<DataControlClipboard*>(self);
    static const zwlr_data_control_offer_v1_listener listener = {&DataControlClipboard::on_offer_type};
    s->offers_.insert(offer);
    zwlr_data_control_offer_v1_add_listener(offer, &listener, s);
  }

  static void on_offer_type(void* self, zwlr_data_control_offer_v1* offer, const char* type) {
    static_cast<DataControlClipboard*>(self)->types_[offer].insert(type);
  }

  static void on_selection(void* self, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    auto* s = static_cast<DataControlClipboard*>(self);
    s->replace_offer(s->clipboard_, offer);
  }

  static void on_primary_selection(void* self, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    auto* s = static_cast<DataControlClipboard*>(self);
    s->replace_offer(s->primary_, offer);
  }

  void replace_offer(Selection& which, zwlr_data_control_offer_v1* offer) {
    if (which.offer && which.offer != offer) drop_offer(which.offer);
    which.offer = offer;
  }

  void drop_offer(zwlr_data_control_offer_v1* offer) {
    offers_.erase(offer);
    types_.erase(offer);
    zwlr_data_control_offer_v1_destroy(offer);
  }

  static void on_finished(void* self, zwlr_data_control_device_v1*) {
    static_cast<DataControlClipboard*>(self)->fail("the compositor ended the data-control clipboard");
  }

  static void on_send(void* self, zwlr_data_control_source_v1* source, const char*, int32_t fd) {
    auto* s = static_cast<DataControlClipboard*>(self);
    for (const Selection* which : {&s->clipboard_, &s->primary_}) {
      if (source == which->source) return serve_text(fd, which->text);
    }
    ::close(fd);
  }

  static void on_cancelled(void* self, zwlr_data_control_source_v1* source) {
    auto* s = static_cast<DataControlClipboard*>(self);
    // Another application's text took the selection's place.
    for (Selection* which : {&s->clipboard_, &s->primary_}) {
      if (source == which->source) which->source = nullptr;
    }
    zwlr_data_control_source_v1_destroy(source);
  }

  std::unique_ptr<wayland::Connection> conn_;
  zwlr_data_control_manager_v1* manager_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_data_control_device_v1* device_ = nullptr;
  std::set<zwlr_data_control_offer_v1*> offers_;
  std::map<zwlr_data_control_offer_v1*, std::set<std::string>> types_;
  bool has_primary_ = false;
  Selection clipboard_, primary_;

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> gone_{false};
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  std::string gone_why_;
};

}  // namespace

tindrelow::Result<std::shared_ptr<Clipboard>> make_data_control_clipboard() {
  auto clipboard = std::make_shared<DataControlClipboard>();
  if (auto st = clipboard->start(); !st) return tindrelow::err(st.error());
  return std::shared_ptr<Clipboard>(std::move(clipboard));
}

const tindrelow::Backend<Clipboard> kDataControlClipboard{
    "data-control", [](const tindrelow::Session& session) -> tindrelow::Result<std::shared_ptr<Clipboard>> {
      if (!session.wayland) return tindrelow::err("an X11 session");
      return make_data_control_clipboard();
    }};

}  // namespace inject
