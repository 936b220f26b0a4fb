// A test build of the desktop program: the real shell, start-up, command table and embedded
// pages, as in `tindrelow`, plus a control line on standard input. Through it the test does what
// the show/hide hotkey and a recording do on the native side (show the bar, send the bar's
// events), reads a page's state back and takes a screenshot of the screen. Nothing of this is
// reachable in the program users run. With the argument --desktop-services it opens the display
// and probes the desktop's services (hotkeys, paste, clipboard, tray, bar) as `tindrelow` does;
// without, it runs on the X11 services of the macos module and the desktop's global shortcuts.
//
// One request a line, fields separated by tabs, the first one a request number; one answer a
// line, the request's number, a space, then "ok" or "ok <json>", or "err <text>". Answers to page
// evaluations come when the page has run them, so the number tells them apart.
//   show_bar | hide_bar | quit
//   state <state> <detail> | mode <mode> | partial <text> | level <number> | haslast
//   level_stream <number> <milliseconds>   (a level every 60 ms for that long, as a recording sends)
//   eval <window label> <async function body returning JSON-able data>
//   shot <png path>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "lib/app.hpp"
#include "lib/events.hpp"
#include "lib/startup.hpp"
#include "lib/windows.hpp"
#include "macos/macos.hpp"
#include "shell/desktop_io.hpp"
#include "shell/gtk_shell.hpp"
#include "ui/web_assets.hpp"

namespace {

struct Control {
  lib::App* app = nullptr;
  shell::GtkShell* shell = nullptr;
};

void answer_to(const std::string& id, const std::string& line) {
  std::fputs((id + " " + line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

tindrelow::Status screenshot(const std::string& path) {
  GdkWindow* root = gdk_get_default_root_window();
  const int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
  if (!shot) return tindrelow::err("the screen could not be read");
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr);
  g_object_unref(shot);
  if (!saved) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return tindrelow::err(text);
  }
  return {};
}

void handle(Control& c, const std::string& line) {
  auto f = fields(line);
  const std::string id = f[0];
  f.erase(f.begin());
  if (f.empty()) f.emplace_back();
  const std::string& what = f[0];
  auto arg = [&](size_t i) { return i < f.size() ? f[i] : std::string(); };
  auto answer = [&id](const std::string& text) { answer_to(id, text); };
  if (what == "show_bar") {
    lib::show_bar(*c.app);
  } else if (what == "hide_bar") {
    lib::hide_bar(*c.app);
  } else if (what == "state") {
    lib::emit_state(*c.app, arg(1), arg(2));
  } else if (what == "mode") {
    lib::emit_mode(*c.app, arg(1));
  } else if (what == "partial") {
    lib::bar_partial(*c.app, arg(1));
  } else if (what == "level") {
    lib::emit_to_bar_listeners(*c.app, lib::kLevelEvent, arg(1));
  } else if (what == "level_stream") {
    struct Stream {
      lib::App* app;
      std::string level;
      gint64 until;
    };
    auto* stream = new Stream{c.app, arg(1), g_get_monotonic_time() + 1000 * std::atoll(arg(2).c_str())};
    g_timeout_add(
        60,
        [](gpointer data) -> gboolean {
          auto* st = static_cast<Stream*>(data);
          if (g_get_monotonic_time() > st->until) {
            delete st;
            return G_SOURCE_REMOVE;
          }
          lib::emit_to_bar_listeners(*st->app, lib::kLevelEvent, st->level);
          return G_SOURCE_CONTINUE;
        },
        stream);
  } else if (what == "haslast") {
    lib::emit_to_bar_listeners(*c.app, lib::kHasLastEvent, "true");
  } else if (what == "eval") {
    c.shell->evaluate(arg(1), "return JSON.stringify(await (async () => { " + arg(2) + " })())",
                      [id](tindrelow::Result<std::string> r) {
                        if (!r) return answer_to(id, "err " + r.error());
                        // The page's JSON text comes back as a JSON string; hand on the text.
                        auto text = tindrelow::parse_strict(*r);
                        answer_to(id, "ok " + (text && text->is_string() ? text->get<std::string>() : *r));
                      });
    return;
  } else if (what == "shot") {
    if (auto saved = screenshot(arg(1)); !saved) return answer("err " + saved.error());
  } else if (what == "quit") {
    answer("ok");
    c.app->exit(0);
    return;
  } else {
    return answer("err unknown request " + tindrelow::quote(what));
  }
  answer("ok");
}

gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer data) {
  auto& c = *static_cast<Control*>(data);
  if (condition & G_IO_IN) {
    gchar* text = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &text, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_NORMAL && text) {
      std::string line(text, length);
      g_free(text);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (!line.empty()) handle(c, line);
      return TRUE;
    }
    g_free(text);
    if (status == G_IO_STATUS_AGAIN) return TRUE;
  }
  // The test went away: so does the program.
  c.app->exit(0);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  static Control control;
  shell::GtkShellOptions options;
  options.permissions = macos::permissions_port();
  if (argc > 1 && std::string(argv[1]) == "--desktop-services") {
    shell::choose_display_backend();
    options.backends = shell::desktop_backends();
    options.single_instance = false;
  } else {
    options.frontmost = macos::frontmost_port();
    options.bar_panel = macos::bar_panel_port();
    // The desktop's global shortcuts, as the program users run registers its hotkeys with them.
    options.backends.hotkeys = shell::desktop_backends().hotkeys;
  }
  shell::GtkShellBuilder* builder_ptr = nullptr;
  options.on_started = [&builder_ptr](lib::App& app) {
    control.app = &app;
    control.shell = builder_ptr->shell();
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_input, &control);
    g_io_channel_unref(in);
    answer_to("0", "ready");
  };
  shell::GtkShellBuilder builder(std::move(options));
  builder_ptr = &builder;
  const int status = lib::run(builder, web_assets::embedded());
  std::fflush(nullptr);
  std::_Exit(status);
}
