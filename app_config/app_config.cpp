#include "app_config/app_config.hpp"

#include <algorithm>
#include <charconv>

namespace app_config {
namespace {

// The releaser's update manifest and minisign public key. The secret half of the key pair stays
// with whoever signs the releases; it is never part of the program or the repository.
constexpr std::string_view kUpdateEndpoint = "https://releases.tindrelow.dev/desktop/latest.json";
constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNkRCNzEzQUM4N0Q3RDhGMwpSV1R6Mk5lSHJCTzNiV3JvY3RCUXZTY3pOVXlwZ1pkbkU2VkdBWHkvSUVScm0rRFBVMUs5TnNXRQo=";

std::vector<WindowConfig> window_records() {
  WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Tindrelow";
  main.width = 560;
  main.height = 640;

  WindowConfig bar;
  bar.label = "bar";
  bar.page = "bar.html";
  bar.title = "Tindrelow";
  bar.width = 580;
  bar.height = 108;
  bar.visible = false;
  bar.focus = false;
  bar.focusable = false;
  bar.resizable = false;
  bar.decorations = false;
  bar.shadow = false;
  bar.transparent = true;
  bar.always_on_top = true;
  bar.visible_on_all_workspaces = true;
  bar.skip_taskbar = true;

  WindowConfig guide;
  guide.label = "guide";
  guide.page = "guide.html";
  guide.title = "Tindrelow Guide";
  guide.width = 820;
  guide.height = 900;
  guide.min_width = 420;
  guide.visible = false;

  return {main, bar, guide};
}

// The shell's permission sets: identifier -> the commands they allow, as "module|command".
struct PermissionSet {
  std::string_view id;
  std::vector<std::string_view> commands;
  std::vector<std::string_view> includes;  // other sets
  bool default_urls = false;                // carries the opener's URL scope
};

const std::vector<PermissionSet>& permission_sets() {
  static const std::vector<PermissionSet> sets = {
      {"core:path:default",
       {"path|basename", "path|dirname", "path|extname", "path|is_absolute", "path|join", "path|normalize",
        "path|resolve", "path|resolve_directory"},
       {}},
      {"core:event:default", {"event|emit", "event|emit_to", "event|listen", "event|unlisten"}, {}},
      {"core:window:default",
       {"window|activity_name",       "window|available_monitors",
        "window|current_monitor",     "window|cursor_position",
        "window|get_all_windows",     "window|inner_position",
        "window|inner_size",          "window|internal_toggle_maximize",
        "window|is_always_on_top",    "window|is_closable",
        "window|is_decorated",        "window|is_enabled",
        "window|is_focused",          "window|is_fullscreen",
        "window|is_maximizable",      "window|is_maximized",
        "window|is_minimizable",      "window|is_minimized",
        "window|is_resizable",        "window|is_visible",
        "window|monitor_from_point",  "window|outer_position",
        "window|outer_size",          "window|primary_monitor",
        "window|scale_factor",        "window|scene_identifier",
        "window|theme",               "window|title"},
       {}},
      {"core:webview:default",
       {"webview|get_all_webviews", "webview|internal_toggle_devtools", "webview|webview_position",
        "webview|webview_size"},
       {}},
      {"core:app:default",
       {"app|bundle_type", "app|identifier", "app|name", "app|register_listener", "app|remove_listener",
        "app|supports_multiple_windows", "app|version", "app|shell_version"},
       {}},
      {"core:image:default", {"image|from_bytes", "image|from_path", "image|new", "image|rgba", "image|size"}, {}},
      {"core:resources:default", {"resources|close"}, {}},
      {"core:menu:default",
       {"menu|append",
        "menu|create_default",
        "menu|get",
        "menu|insert",
        "menu|is_checked",
        "menu|is_enabled",
        "menu|items",
        "menu|new",
        "menu|popup",
        "menu|prepend",
        "menu|remove",
        "menu|remove_at",
        "menu|set_accelerator",
        "menu|set_as_app_menu",
        "menu|set_as_help_menu_for_nsapp",
        "menu|set_as_window_menu",
        "menu|set_as_windows_menu_for_nsapp",
        "menu|set_checked",
        "menu|set_enabled",
        "menu|set_icon",
        "menu|set_text",
        "menu|text"},
       {}},
      {"core:tray:default",
       {"tray|get_by_id", "tray|new", "tray|remove_by_id", "tray|set_icon", "tray|set_icon_as_template",
        "tray|set_icon_with_as_template", "tray|set_menu", "tray|set_show_menu_on_left_click",
        "tray|set_temp_dir_path", "tray|set_title", "tray|set_tooltip", "tray|set_visible"},
       {}},
      {"core:default",
       {},
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
        "core:tray:default"}},
      {"core:window:allow-start-dragging", {"window|start_dragging"}, {}},
      {"opener:default", {"opener|open_url", "opener|reveal_item_in_dir"}, {}, true},
      {"process:default", {"process|exit", "process|restart"}, {}},
      {"updater:default", {"updater|check", "updater|download", "updater|install", "updater|download_and_install"}, {}},
  };
  return sets;
}

const PermissionSet* find_set(std::string_view id) {
  for (const auto& s : permission_sets()) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

void add_set(const PermissionSet& set, const Capability& cap, Grants& g) {
  for (auto inc : set.includes) {
    if (const auto* s = find_set(inc)) add_set(*s, cap, g);
  }
  for (auto cmd : set.commands) {
    auto& entries = g.allowed["plugin:" + std::string(cmd)];
    GrantEntry e;
    e.context = ExecutionContext::Local;
    e.windows = cap.windows;
    if (entries.empty()) entries.push_back(std::move(e));
  }
  if (set.default_urls) {
    Scope& scope = g.module_scopes["opener"];
    if (scope.allow.empty()) {
      scope.allow = {{"mailto:*", std::nullopt}, {"tel:*", std::nullopt}, {"http://*", std::nullopt},
                     {"https://*", std::nullopt}};
    }
  }
}

bool parse_number(std::string_view part, uint32_t& out) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  return ec == std::errc() && end == part.data() + part.size();
}

// Accepts "http://HOST:PORT/" with a loopback host; the development server never runs elsewhere.
bool valid_dev_url(std::string_view url) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (url.substr(0, prefix.size()) != prefix || url.empty() || url.back() != '/') return false;
  uint32_t port = 0;
  return parse_number(url.substr(prefix.size(), url.size() - prefix.size() - 1), port) && port > 0 && port < 65536;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  uint32_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos || !parse_number(text.substr(0, dot), *parts[i])) return std::nullopt;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return v;
}

const Capability& capability() {
  static const Capability cap{
      "main-capability",
      {"bar", "guide", "main"},
      {"core:default", "core:window:allow-start-dragging", "opener:default", "process:default", "updater:default"}};
  return cap;
}

Grants resolve_grants(const Capability& cap) {
  Grants g;
  for (const auto& id : cap.permissions) {
    if (const auto* s = find_set(id)) add_set(*s, cap, g);
  }
  return g;
}

const WindowConfig* Context::window(std::string_view label) const {
  auto it = std::find_if(windows.begin(), windows.end(), [&](const WindowConfig& w) { return w.label == label; });
  return it == windows.end() ? nullptr : &*it;
}

tindrelow::Result<Context> build_app_context(const AssetTable& assets) {
  Context c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.windows = window_records();
  c.build.dev_url = "http://127.0.0.1:1420/";
  c.build.frontend_dist = "../dist";
  if (!valid_dev_url(c.build.dev_url)) return tindrelow::err("invalid development URL: " + c.build.dev_url);
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.updater.endpoints = {std::string(kUpdateEndpoint)};
  c.updater.pubkey = std::string(kUpdaterPubkey);
  c.updater.install_mode = "quiet";
  auto semver = parse_semver(kVersion);
  if (!semver) return tindrelow::err("invalid version: " + std::string(kVersion));
  c.package = {std::string(kProductName), std::string(kVersion), "you",
               "Dictation for the desktop: hold a hotkey, speak, and the text is typed.", std::string(kShortName),
               *semver};
  c.grants = resolve_grants(capability());
  c.assets = assets;
  c.default_icon = &default_window_icon();
  c.global_api = true;
  return c;
}

}  // namespace app_config
