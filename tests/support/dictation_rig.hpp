#pragma once
// What the tests of the real program need around a dictation: the GTK main loop served while
// waiting, a private session bus with a real Secret Service, a transcription server on loopback
// speaking the public API's shape, and child processes stopped in good order.
#include <gtest/gtest.h>
#include <httplib.h>
#include <gtk/gtk.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "support/processes.hpp"

namespace testing_support {

namespace rig_detail {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;
inline std::string sh(const Env& env, const std::string& cmd) { return shell_output(env, cmd); }
inline pid_t spawn(const Env& env, const std::vector<std::string>& argv, const fs::path& output = "/dev/null",
                   const std::string& input = "/dev/null") {
  return spawn_with_env(env, argv, output, input);
}
}  // namespace rig_detail
using namespace rig_detail;

// Two processors this process may run on, as taskset's list.
inline std::string two_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string list;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return "0";
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    list += (n++ ? "," : "") + std::to_string(cpu);
  }
  return list;
}

// Runs the GTK main loop of this process until `ready` holds (this process owns the entry that
// receives the paste and answers the X selection requests of its own clipboard reads).
inline bool serve_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 15s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A shell command run on a worker while the main loop serves.
inline std::string while_serving(const Env& env, const std::string& cmd, std::chrono::milliseconds limit = 60s) {
  std::string out;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    out = sh(env, cmd);
    done = true;
  });
  serve_until([&] { return done.load(); }, limit);
  worker.join();
  return out;
}

// A window of "another application" titled "notes", with a text entry the dictation goes into.
struct NotesWindow {
  GtkWidget* window = nullptr;
  GtkWidget* entry = nullptr;

  NotesWindow() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "notes");
    entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    gtk_widget_show_all(window);
  }
  ~NotesWindow() { gtk_widget_destroy(window); }
  NotesWindow(const NotesWindow&) = delete;
  NotesWindow& operator=(const NotesWindow&) = delete;

  std::string text() const { return gtk_entry_get_text(GTK_ENTRY(entry)); }
};

// A private session bus with gnome-keyring's Secret Service, so that the program's keychain is
// a real one and nothing reaches a desktop session's bus.
class KeyringBus {
 public:
  explicit KeyringBus(const fs::path& root) {
    fs::create_directories(root / "home/.local/share");
    write_session_bus_config(root / "bus.conf", root / "bus");
    address = "unix:path=" + (root / "bus").string();
    bus_ = spawn({}, {"dbus-daemon", "--nofork", "--config-file=" + (root / "bus.conf").string()});
    for (int i = 0; i < 600 && !fs::exists(root / "bus"); ++i) std::this_thread::sleep_for(50ms);
    std::ofstream(root / "password") << "test";
    const Env env = {{"DBUS_SESSION_BUS_ADDRESS", address},
                     {"HOME", (root / "home").string()},
                     {"XDG_DATA_HOME", (root / "home/.local/share").string()},
                     {"XDG_RUNTIME_DIR", (root / "run").string()}};
    keyring_ = spawn(env, {"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"}, "/dev/null",
                     (root / "password").string());
    for (int i = 0; i < 600; ++i) {
      if (sh(env, "dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner "
                  "string:org.freedesktop.secrets")
              .find("true") != std::string::npos) {
        ready = true;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~KeyringBus() {
    stop(keyring_);
    stop(bus_);
  }
  std::string address;
  bool ready = false;

 private:
  pid_t bus_ = -1, keyring_ = -1;
};

// A transcription service on 127.0.0.1 speaking the public API's shape; it answers every request
// with the same transcript and keeps what it was sent.
class CloudServer {
 public:
  struct Request {
    std::string authorization, model, language;
    size_t wav_bytes = 0;
  };

  explicit CloudServer(std::string transcript) : transcript_(std::move(transcript)) {
    server_.Post("/v1/audio/transcriptions", [this](const httplib::Request& req, httplib::Response& res) {
      ++received;
      // A held answer keeps the program transcribing (for ten seconds at most).
      for (int i = 0; i < 500 && hold; ++i) std::this_thread::sleep_for(20ms);
      Request r;
      r.authorization = req.get_header_value("Authorization");
      if (req.has_file("model")) r.model = req.get_file_value("model").content;
      if (req.has_file("language")) r.language = req.get_file_value("language").content;
      if (req.has_file("file")) r.wav_bytes = req.get_file_value("file").content.size();
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      res.set_content(tindrelow::to_compact(tindrelow::Json{{"text", transcript_}}), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(5ms);
  }
  ~CloudServer() {
    hold = false;
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // While set, a request is answered only once it is cleared.
  std::atomic<bool> hold{false};
  std::atomic<int> received{0};

 private:
  std::string transcript_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

}  // namespace testing_support
