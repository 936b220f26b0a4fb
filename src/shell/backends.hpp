#pragma once
// The platform services the desktop shell probes at start, each a table of backend records tried
// in order (common/backend.hpp); the first that opens serves for the whole run.
#include "common/backend.hpp"
#include "hotkeys/global_shortcuts.hpp"
#include "inject/inject.hpp"
#include "lib/ports.hpp"

namespace shell {

struct Backends {
  tindrelow::BackendTable<lib::Tray> tray;
  tindrelow::BackendTable<hotkeys::GlobalShortcuts> hotkeys;
  tindrelow::BackendTable<inject::KeySynth> paste;
  tindrelow::BackendTable<inject::Clipboard> clipboard;
  tindrelow::BackendTable<lib::FrontmostApp> frontmost;
  tindrelow::BackendTable<lib::BarPanel> bar;
};

}  // namespace shell
