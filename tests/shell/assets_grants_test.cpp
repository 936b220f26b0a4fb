// The compiled configuration and the shell's pure parts: the embedded asset table against the
// page build's files, the grant table and the opener's scope, the event hub's delivery rules,
// the bridge's wire form and the navigation rules.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <regex>

#include "app_config/app_config.hpp"
#include "common/fs.hpp"
#include "shell/asset_server.hpp"
#include "shell/event_hub.hpp"
#include "shell/grants.hpp"
#include "shell/ipc.hpp"
#include "shell/origin.hpp"
#include "ui/web_assets.hpp"

namespace {

namespace fs = std::filesystem;
using app_config::ExecutionContext;
using Strings = std::vector<std::string>;

std::string sha256_base64(const std::string& data) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  // 32 bytes encode to 44 characters (11 groups of 4), and EVP_EncodeBlock adds a terminating
  // zero, hence 45. The resize to the returned length, 44, drops that zero.
  std::string out(45, '\0');
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, 32)));
  return out;
}

TEST(Assets, TableHoldsExactlyThePageBuild) {
  const fs::path dist = fs::path(TINDRELOW_BINARY_DIR) / "ui" / "dist";
  const auto& table = web_assets::embedded();
  Strings on_disk;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    // Builds the table's form of a path: a leading slash and forward slashes, relative to the
    // build directory.
    if (e.is_regular_file()) on_disk.push_back("/" + fs::relative(e.path(), dist).generic_string());
  }
  // Only the disk list is sorted. The table is compared as it stands, so its entries must already
  // be in path order.
  std::sort(on_disk.begin(), on_disk.end());
  Strings keys;
  for (const auto& e : table.entries) keys.emplace_back(e.path);
  EXPECT_EQ(keys, on_disk);

  // Three pages, their three scripts and the three shared modules, with content-hashed names.
  ASSERT_EQ(keys.size(), 9u);
  const std::regex hashed(R"(/assets/(main|bar|guide|core|event|index)-[A-Za-z0-9_-]{8}\.js)");
  size_t scripts = 0;
  for (const auto& k : keys) {
    // The length test comes first because `k.size() - 3` would wrap around for a shorter path.
    if (k.size() > 3 && k.substr(k.size() - 3) == ".js") {
      ++scripts;
      EXPECT_TRUE(std::regex_match(k, hashed)) << k;
    } else {
      EXPECT_TRUE(k == "/index.html" || k == "/bar.html" || k == "/guide.html") << k;
    }
  }
  EXPECT_EQ(scripts, 6u);

  for (const auto& e : table.entries) {
    SCOPED_TRACE(e.path);
    // The leading slash is cut off; joined with an absolute path, `dist` would be replaced instead
    // of extended.
    auto file = tindrelow::read_file(dist / std::string(e.path.substr(1)));
    ASSERT_TRUE(file.ok());
    auto plain = shell::decompress(e);
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(*plain, *file);
    // Also requires that compression pays off for each entry: one no smaller than its file fails
    // here.
    EXPECT_LT(e.brotli.size(), file->size());
  }

  ASSERT_EQ(table.script_hashes.size(), 6u);
  for (const auto& h : table.script_hashes) {
    SCOPED_TRACE(h.path);
    auto file = tindrelow::read_file(dist / std::string(h.path.substr(1)));
    ASSERT_TRUE(file.ok());
    // The stored hash is a complete Content-Security-Policy source, single quotes included, taken
    // over the uncompressed script.
    EXPECT_EQ(h.hash, "'sha256-" + sha256_base64(*file) + "'");
    // 53 = two quotes, 7 characters of "sha256-" and 44 of base64.
    EXPECT_EQ(h.hash.size(), 53u);
  }
}

TEST(Assets, ServingByPath) {
  const auto& table = web_assets::embedded();
  auto index = shell::serve_asset(table, "/index.html");
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_NE(index->body.find("<title>Tindrelow</title>"), std::string::npos);
  // The root path is answered with the index page.
  EXPECT_EQ(shell::serve_asset(table, "/")->body, index->body);
  for (const auto& [name, value] : index->headers) {
    EXPECT_NE(name, "Content-Security-Policy");
  }
  // Each page names its own script and preloads what it imports.
  EXPECT_NE(index->body.find("<script type=\"module\" crossorigin src=\"/assets/main-"), std::string::npos);
  EXPECT_NE(index->body.find("modulepreload\" crossorigin href=\"/assets/index-"), std::string::npos);
  auto script = shell::serve_asset(table, std::string(table.script_hashes[0].path));
  ASSERT_TRUE(script.ok());
  EXPECT_EQ(script->content_type, "text/javascript; charset=utf-8");

  // Paths are matched exactly: no case folding, no trailing slash, no missing leading slash and no
  // resolving of "..". The error repeats the path as it was asked for.
  for (const char* unknown : {"/nope.html", "/index.html/", "/INDEX.HTML", "/assets/", "index.html", "/../index.html"}) {
    auto r = shell::serve_asset(table, unknown);
    ASSERT_FALSE(r.ok()) << unknown;
    EXPECT_EQ(r.error(), std::string("asset not found: ") + unknown);
  }

  // A damaged entry fails instead of serving garbage.
  const auto& e = table.entries[0];
  std::vector<uint8_t> broken(e.brotli.begin(), e.brotli.end());
  // Half of the compressed stream with the full plain size still declared.
  broken.resize(broken.size() / 2);
  app_config::AssetEntry cut{e.path, broken, e.plain_size};
  EXPECT_FALSE(shell::decompress(cut).ok());
}

TEST(Config, IdentityAndWindows) {
  auto ctx = app_config::build_app_context(web_assets::embedded());
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ctx->version, "0.1.27");
  EXPECT_EQ(ctx->package.semver, (app_config::SemVer{0, 1, 27}));
  EXPECT_EQ(ctx->identifier.size(), 29u);
  EXPECT_EQ(ctx->updater.pubkey.size(), 152u);
  // Fatal on a mismatch, before the lookups below are dereferenced.
  ASSERT_EQ(ctx->windows.size(), 3u);
  const auto& bar = *ctx->window("bar");
  EXPECT_TRUE(!bar.visible && !bar.focusable && !bar.resizable && !bar.decorations && bar.transparent &&
              bar.always_on_top && bar.visible_on_all_workspaces && bar.skip_taskbar);
  EXPECT_EQ(ctx->window("guide")->min_width, 420.0);
  EXPECT_FALSE(ctx->security.csp.has_value());
  // A leading zero in a part is refused, and so is a version without all three parts.
  EXPECT_EQ(app_config::parse_semver("1.02.3"), std::nullopt);
  EXPECT_EQ(app_config::parse_semver("1.2"), std::nullopt);
}

TEST(Grants, TableAndGate) {
  // Turns the declared capability into a map from command to the entries that grant it; the gate
  // below looks only at this result.
  const auto g = app_config::resolve_grants(app_config::capability());
  EXPECT_EQ(g.allowed.size(), 101u);
  for (const auto& [key, entries] : g.allowed) {
    ASSERT_EQ(entries.size(), 1u) << key;
    // Each command is granted to all three windows alike, so a refusal in the table below comes
    // from the command or from an unknown window name, not from which of the three asks.
    EXPECT_EQ(entries[0].windows, (Strings{"bar", "guide", "main"})) << key;
    EXPECT_EQ(entries[0].context, ExecutionContext::Local);
  }
  struct Case {
    const char* command;
    const char* window;
    bool admitted;
  };
  // Being in an admitted plugin is not enough: window|start_dragging passes while window|hide does
  // not. A window outside the grants is refused a command the others may use, and the plugin name
  // is case-sensitive.
  const Case cases[] = {
      {"plugin:window|start_dragging", "bar", true},
      {"plugin:window|start_dragging", "main", true},
      {"plugin:window|start_dragging", "guide", true},
      {"plugin:app|version", "main", true},
      {"plugin:event|listen", "bar", true},
      {"plugin:opener|open_url", "guide", true},
      {"plugin:process|restart", "main", true},
      {"plugin:updater|check", "main", true},
      {"plugin:window|hide", "guide", false},
      {"plugin:window|set_position", "bar", false},
      {"plugin:window|show", "main", false},
      {"plugin:global-shortcut|register", "main", false},
      {"plugin:autostart|enable", "main", false},
      {"plugin:opener|open_path", "guide", false},
      {"plugin:app|default_window_icon", "main", false},
      {"plugin:app|version", "settings", false},
      {"plugin:APP|version", "main", false},
  };
  for (const auto& c : cases) {
    auto st = shell::check_builtin(g, c.command, c.window, ExecutionContext::Local);
    EXPECT_EQ(st.ok(), c.admitted) << c.command << " from " << c.window;
    if (!st.ok()) {
      // A refusal has to name the command, so the page that asked can tell which call failed.
      EXPECT_NE(st.error().find(c.command), std::string::npos) << st.error();
    }
  }
  // Nothing is granted to a page from anywhere else.
  EXPECT_FALSE(shell::check_builtin(g, "plugin:app|version", "main", ExecutionContext::Remote).ok());
}

TEST(Grants, OpenerScope) {
  const auto g = app_config::resolve_grants(app_config::capability());
  struct Case {
    const char* url;
    // The program to open the address with. Naming one is refused even for an address that is
    // allowed without it.
    std::optional<std::string> with;
    bool allowed;
  };
  const Case cases[] = {
      {"https://ollama.com/", std::nullopt, true},
      {"http://example.org/a?b", std::nullopt, true},
      {"mailto:someone@example.org", std::nullopt, true},
      {"tel:+15551234", std::nullopt, true},
      {"https://ollama.com/", std::string("firefox"), false},
      {"file:///etc/passwd", std::nullopt, false},
      {"tindrelow://localhost/index.html", std::nullopt, false},
      {"javascript:alert(1)", std::nullopt, false},
      {"HTTPS://ollama.com/", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto st = shell::check_open_url(g, c.url, c.with);
    EXPECT_EQ(st.ok(), c.allowed) << c.url;
  }
  // A star matches any run of characters, the empty one included, and the pattern must cover the
  // whole text: "a*b" fails on "aXXbYY" because "YY" is left over. For "**a" the stars have to
  // take "aa" and leave the last letter.
  EXPECT_TRUE(shell::glob_match("a*b*c", "aXXbYYc"));
  EXPECT_TRUE(shell::glob_match("*", ""));
  EXPECT_FALSE(shell::glob_match("a*b", "aXXbYY"));
  EXPECT_TRUE(shell::glob_match("**a", "aaa"));
}

TEST(EventHub, PendingUntilListenedThenLive) {
  shell::EventHub hub;
  hub.add_window("main");
  hub.add_window("bar");
  using D = shell::EventHub::Delivery;
  // Flattens each delivery to "window event payload", so that receivers, order and content are
  // compared at once.
  auto windows = [](const std::vector<D>& ds) {
    Strings out;
    for (const auto& d : ds) out.push_back(d.window + " " + d.event + " " + d.payload);
    return out;
  };
  // Sent before any page listens (setup's hotkey error): kept.
  EXPECT_TRUE(hub.emit(std::nullopt, "tindrelow://state", "1").empty());
  hub.page_loaded("main");  // the first document commits after setup; what is pending stays
  // The first listen hands over what was kept for this window.
  EXPECT_EQ(windows(hub.listen("main", "tindrelow://state", 1)), (Strings{"main tindrelow://state 1"}));
  // Live now for main; still pending for bar.
  EXPECT_EQ(windows(hub.emit(std::nullopt, "tindrelow://state", "2")), (Strings{"main tindrelow://state 2"}));
  // Event 2 went live to main and was kept for bar at the same time, so bar receives both, oldest
  // first.
  EXPECT_EQ(windows(hub.listen("bar", "tindrelow://state", 7)),
            (Strings{"bar tindrelow://state 1", "bar tindrelow://state 2"}));
  // To one window only.
  EXPECT_EQ(windows(hub.emit(std::string("bar"), "tindrelow://state", "3")), (Strings{"bar tindrelow://state 3"}));
  // An unknown window gets nothing, and no error is raised.
  EXPECT_TRUE(hub.emit(std::string("nobody"), "tindrelow://state", "4").empty());
  // A page that stopped listening does not get the event later.
  hub.unlisten("main", "tindrelow://state", 1);
  EXPECT_EQ(windows(hub.emit(std::nullopt, "tindrelow://state", "5")), (Strings{"bar tindrelow://state 5"}));
  // Having listened once, main is no longer a window still waiting to start: event 5 was dropped
  // for it, not kept.
  EXPECT_TRUE(hub.listen("main", "tindrelow://state", 2).empty());
  // A reloaded page starts without listeners.
  hub.page_loaded("bar");
  EXPECT_FALSE(hub.listens("bar", "tindrelow://state"));
  // Kept events are capped per name, the newest kept.
  for (int i = 0; i < 40; ++i) hub.emit(std::string("bar"), "tindrelow://level", std::to_string(i));
  // 40 events were sent, 0 to 39, before bar listened to this name. The payloads 24 to 39 remain,
  // 16 of them.
  auto kept = hub.listen("bar", "tindrelow://level", 3);
  ASSERT_EQ(kept.size(), shell::EventHub::kPendingPerEvent);
  EXPECT_EQ(kept.front().payload, "24");
  EXPECT_EQ(kept.back().payload, "39");
  hub.remove_window("bar");
  // bar is gone, and main has never listened to this event, so for main it is kept and not
  // delivered.
  EXPECT_TRUE(hub.emit(std::nullopt, "tindrelow://level", "x").empty());
}

TEST(Ipc, WireForm) {
  // The body holds one of two things: JSON from "args", or raw bytes from base64 in "bytes".
  auto m = shell::parse_ipc_message(R"({"cmd":"set_cleanup","args":{"enabled":true}})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->cmd, "set_cleanup");
  EXPECT_EQ(tindrelow::to_compact(std::get<tindrelow::Json>(m->body)), R"({"enabled":true})");
  auto b = shell::parse_ipc_message(R"({"cmd":"x","bytes":"AAEC/w=="})");
  ASSERT_TRUE(b.ok());
  // "AAEC" gives 0, 1, 2 and "/w==" gives the single byte 255.
  EXPECT_EQ(std::get<lib::Bytes>(b->body), (lib::Bytes{0, 1, 2, 255}));
  // Without "args" or "bytes" the body is an empty object, so a command without arguments needs no
  // special case.
  EXPECT_EQ(tindrelow::to_compact(std::get<tindrelow::Json>(shell::parse_ipc_message(R"({"cmd":"x"})")->body)), "{}");
  // Refused are an empty text, a non-object, a missing or non-string "cmd", and base64 with a
  // wrong length or with padding in front.
  for (const char* bad : {"", "[]", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":"x","bytes":"A"})",
                          R"({"cmd":"x","bytes":"=AAA"})"}) {
    EXPECT_FALSE(shell::parse_ipc_message(bad).ok()) << bad;
  }
  // A value is already JSON and goes in as it is, without quotes around it; an error is plain text
  // and is escaped as a JSON string.
  EXPECT_EQ(shell::answer_envelope({true, "[1,2]", {}}), R"({"ok":true,"value":[1,2]})");
  EXPECT_EQ(shell::answer_envelope({false, {}, "bad \"x\""}), R"({"ok":false,"error":"bad \"x\""})");
  // Empty input is valid and gives no bytes, as opposed to a decoding failure.
  EXPECT_EQ(shell::decode_base64(""), lib::Bytes{});
  EXPECT_EQ(shell::decode_base64("YQ=="), (lib::Bytes{'a'}));
}

TEST(Origin, NavigationStaysOnOwnPages) {
  using shell::Navigation;
  // No value means that there is no development server and pages come from the tindrelow scheme.
  const std::optional<std::string> release;
  const std::optional<std::string> dev = std::string("http://127.0.0.1:1420/");
  struct Case {
    const char* uri;
    bool link;
    const std::optional<std::string>* dev;
    Navigation want;
  };
  // "localhost.evil" and port 14200 begin with the text of an allowed origin, so a plain prefix
  // comparison would let them through; the origin has to match as a whole. file: and data: are
  // refused even as links, and the development address counts as an own page only when it is
  // configured.
  const Case cases[] = {
      {"tindrelow://localhost/index.html", false, &release, Navigation::Allow},
      {"tindrelow://localhost/guide.html#x", true, &release, Navigation::Allow},
      {"about:blank", false, &release, Navigation::Allow},
      {"tindrelow://localhost.evil/index.html", false, &release, Navigation::Refuse},
      {"tindrelow://other/index.html", false, &release, Navigation::Refuse},
      {"http://127.0.0.1:1420/index.html", false, &release, Navigation::Refuse},
      {"http://127.0.0.1:1420/index.html", false, &dev, Navigation::Allow},
      {"http://127.0.0.1:14200/index.html", false, &dev, Navigation::Refuse},
      {"https://ollama.com/", false, &release, Navigation::Refuse},
      {"https://ollama.com/", true, &release, Navigation::OpenExternally},
      {"mailto:a@b.c", true, &release, Navigation::OpenExternally},
      {"file:///etc/passwd", true, &release, Navigation::Refuse},
      {"data:text/html,hi", true, &release, Navigation::Refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::decide_navigation(c.uri, c.link, *c.dev), c.want) << c.uri;
  }
  EXPECT_EQ(shell::page_url("bar.html", release), "tindrelow://localhost/bar.html");
  // The configured address ends in a slash, which must not be doubled when the page name is added.
  EXPECT_EQ(shell::page_url("bar.html", dev), "http://127.0.0.1:1420/bar.html");
}

}  // namespace
