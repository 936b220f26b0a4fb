#pragma once
// The application configuration compiled into the program: identity and version, the three
// windows, the security settings of the pages, the updater's settings, the default window icon,
// the embedded page assets and the grants that let the pages call the shell's built-in commands.
// Nothing of it is read at run time and nothing of it changes while the program runs.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/assets.hpp"
#include "common/result.hpp"

namespace app_config {

inline constexpr std::string_view kProductName = "Tindrelow";
inline constexpr std::string_view kVersion = "0.1.27";
// Reverse-DNS name; it also names the application data directory.
inline constexpr std::string_view kIdentifier = "dev.tindrelow.desktop.dictate";
inline constexpr std::string_view kShortName = "tindrelow";

struct SemVer {
  uint32_t major = 0, minor = 0, patch = 0;
  bool operator==(const SemVer&) const = default;
};
// "MAJOR.MINOR.PATCH" with decimal numbers and no leading zeros; nullopt otherwise.
std::optional<SemVer> parse_semver(std::string_view text);

// One window record. Sizes are logical pixels.
struct WindowConfig {
  std::string label;
  std::string page;  // asset path relative to the root, "index.html"
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool center = false;
  bool visible = true;
  bool focus = true;      // focused when created
  bool focusable = true;  // can take keyboard focus
  bool resizable = true;
  bool maximizable = true, minimizable = true, closable = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool fullscreen = false, maximized = false;
  bool always_on_bottom = false, content_protected = false;
  bool drag_drop = true;
};

struct BuildConfig {
  std::string dev_url;        // the page development server (development builds only)
  std::string frontend_dist;  // the page build's output, relative to app_config/
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // minisign public key file, base64-encoded
  std::string install_mode;
};

struct PackageInfo {
  std::string name, version, authors, description, short_name;
  SemVer semver;
};

struct SecurityConfig {
  std::optional<std::string> csp;  // none: pages are served without a policy header
  bool freeze_prototype = false;
  bool disable_csp_modification = false;
  bool asset_protocol = false;
  bool own_command_check = false;
};

// 32 x 32 straight-alpha RGBA pixels, rows top to bottom.
struct Icon {
  uint32_t width = 0, height = 0;
  std::span<const uint8_t> rgba;
};
const Icon& default_window_icon();

// --- grants ---------------------------------------------------------------------------------
enum class ExecutionContext { Local, Remote };

struct GrantEntry {
  ExecutionContext context = ExecutionContext::Local;
  std::vector<std::string> windows;   // label patterns ("*" matches any run)
  std::vector<std::string> webviews;  // label patterns
  std::optional<std::string> scope;
};

struct ScopeEntry {
  std::string url;                  // pattern, "*" matches any run of characters
  std::optional<std::string> app;   // a program to open with; none of ours names one
};
struct Scope {
  std::vector<ScopeEntry> allow, deny;
};

// The resolved grant table, as the shell checks calls against it.
struct Grants {
  std::map<std::string, std::vector<GrantEntry>> allowed;  // "plugin:window|start_dragging"
  std::map<std::string, std::vector<GrantEntry>> denied;
  std::map<std::string, Scope> command_scopes;
  std::map<std::string, Scope> module_scopes;  // "opener"
};

// The one capability of the application and the permission identifiers it grants.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
};
const Capability& capability();

// Resolves permission identifiers ("core:default", "opener:default", ...) into the table.
Grants resolve_grants(const Capability& cap);

// --- the whole context ----------------------------------------------------------------------
struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;  // main, bar, guide
  BuildConfig build;
  std::vector<std::string> bundle_icons;
  UpdaterConfig updater;
  PackageInfo package;
  SecurityConfig security;
  Grants grants;
  AssetTable assets;
  const Icon* default_icon = nullptr;
  bool global_api = true;

  const WindowConfig* window(std::string_view label) const;
};

// Built once at start-up from the embedded asset table. Every value is a constant; the version
// and the development URL are parsed on the way, so a broken constant fails here, not later.
tindrelow::Result<Context> build_app_context(const AssetTable& assets);

}  // namespace app_config
