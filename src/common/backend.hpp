#pragma once
// A platform service (the tray, global hotkeys, the paste keystroke, the clipboard, ...) has one
// backend per way a desktop can offer it: X11, a Wayland protocol, a desktop portal, a D-Bus
// service. Each backend lives in a file of its own and defines one record, its name and its
// probe. At start the shell walks the service's table of records in order and keeps the first
// backend whose probe opens it, the way a media player picks its audio output.
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace tindrelow {

// What a probe is told about the session it runs in.
struct Session {
  // GDK's display backend: "x11", "wayland", or empty when it is neither.
  std::string display;
  // A Wayland compositor runs the session (WAYLAND_DISPLAY is set), whether the program's own
  // windows are Wayland ones or go through XWayland.
  bool wayland = false;
  // The application's data folder, for what a backend keeps between runs; empty when unknown.
  std::filesystem::path data_dir;
  // Runs a task on the main thread, in the order posted (for backends bound to that thread).
  std::function<void(std::function<void()>)> run_on_main;
};

template <class Service>
struct Backend {
  // Short and lower case, for the start-up log ("x11", "status-notifier").
  const char* name;
  // Opens the service when the session offers what this backend needs; otherwise says why not.
  // Runs on the main thread after the display is open.
  Result<std::shared_ptr<Service>> (*open)(const Session& session);
};

template <class Service>
using BackendTable = std::span<const Backend<Service>* const>;

template <class Service>
struct Probed {
  std::shared_ptr<Service> service;  // empty when no backend opened
  std::string name;                  // the backend that opened, "none" when none did
  std::vector<std::string> refused;  // "name: why not" of each backend tried before it
};

template <class Service>
Probed<Service> probe(BackendTable<Service> table, const Session& session) {
  Probed<Service> out;
  for (const Backend<Service>* backend : table) {
    auto opened = backend->open(session);
    if (opened && *opened) {
      out.service = std::move(*opened);
      out.name = backend->name;
      return out;
    }
    out.refused.push_back(std::string(backend->name) + ": " + (opened ? "not available" : opened.error()));
  }
  out.name = "none";
  return out;
}

}  // namespace tindrelow
