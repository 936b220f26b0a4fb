#pragma once
// The real audio thread on a backend of the test's choice, with helpers that send one command
// and wait for its reply. The thread is joined when the rig goes.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio/audio.hpp"

namespace capture_test {

using namespace std::chrono_literals;

inline std::string render(const audio::Capture& c) {
  std::string out = std::to_string(c.rate) + "x" + std::to_string(c.channels) + ":";
  for (float v : c.samples) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " %.8g", static_cast<double>(v));
    out += buf;
  }
  return out;
}
inline std::string render(const tindrelow::Result<audio::Capture>& r) {
  return r.ok() ? render(*r) : "err: " + r.error();
}
inline std::string render(const std::optional<audio::Capture>& r) { return r ? render(*r) : "none"; }

class Rig {
 public:
  Rig(std::shared_ptr<audio::Backend> backend, std::optional<std::string> device) {
    auto [tx, rx] = tindrelow::channel<audio::Cmd>();
    tx_ = std::move(tx);
    level_ = std::make_shared<std::atomic<float>>(0.0f);
    shared_ = std::make_shared<audio::Shared>(level_);
    thread_ = std::thread(audio::run_audio_thread, std::move(rx), std::move(device), shared_, std::move(backend));
  }
  ~Rig() { close(); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Drops the last sender: the thread closes its stream and ends.
  void close() {
    tx_.reset();
    if (thread_.joinable()) thread_.join();
  }

  void send(audio::Cmd cmd) { tx_.send(std::move(cmd)); }
  // Returns once every command sent before has been served.
  void sync() { (void)snapshot(); }

  // "" once capture has begun, else the thread's answer as "err: ...".
  std::string start() {
    auto r = ask<audio::Start, tindrelow::Status>();
    if (!r) return "no reply";
    return r->ok() ? "" : "err: " + r->error();
  }
  void set_device(std::optional<std::string> name) {
    send(audio::SetDevice{std::move(name)});
    sync();
  }
  std::optional<tindrelow::Result<audio::Capture>> stop() { return ask<audio::Stop, tindrelow::Result<audio::Capture>>(); }
  std::optional<tindrelow::Result<audio::Capture>> cut() { return ask<audio::Cut, tindrelow::Result<audio::Capture>>(); }
  std::optional<audio::Capture> snapshot() {
    auto r = ask<audio::Snapshot, std::optional<audio::Capture>>();
    return r ? *r : std::nullopt;
  }
  std::optional<std::optional<audio::Capture>> snapshot_reply() {
    return ask<audio::Snapshot, std::optional<audio::Capture>>();
  }

  float level() const { return level_->load(); }

 private:
  template <class C, class R>
  std::optional<R> ask() {
    auto [reply_tx, reply_rx] = tindrelow::channel<R>();
    send(C{std::move(reply_tx)});
    return reply_rx.recv_timeout(60s);  // generous: sanitizers on a busy machine are slow
  }

  tindrelow::Sender<audio::Cmd> tx_;
  audio::LevelCell level_;
  std::shared_ptr<audio::Shared> shared_;
  std::thread thread_;
};

}  // namespace capture_test
