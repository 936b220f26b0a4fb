// Keeping the clipboard's text after the program ends, on X11 where no clipboard manager runs:
// the X clipboard lives in the application that owns it, so the text would go with the process.
// A small process of the program's own takes it over: it owns the clipboard with that text until
// another application takes the clipboard, then ends.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "inject/inject_desktop.hpp"

// After our own headers: Xlib defines Status (and more) as macros.
#include <gdk/gdkx.h>
#undef Status

extern char** environ;

namespace inject {

namespace {

constexpr const char* kHeld = "held\n";

}  // namespace

bool hand_clipboard_to_keeper(const std::vector<std::string>& keeper, const std::string& text) {
  if (keeper.empty()) return false;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Nothing else of this process (its display connection, the pages' sockets, the single-instance
  // lock) may live on in the keeper.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> argv;
  for (const auto& a : keeper) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  bool held = false;
  if (spawned == 0) {
    size_t sent = 0;
    while (sent < text.size()) {
      ssize_t n = ::write(in[1], text.data() + sent, text.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(in[1]);
    in[1] = -1;
    // It says so once it owns the clipboard; a keeper that cannot is given up on.
    std::string said;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[16];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, static_cast<size_t>(n));
    }
    held = said == kHeld;
  }
  if (in[1] >= 0) ::close(in[1]);
  ::close(out[0]);
  if (!held) tindrelow::log_line("the clipboard could not be kept after quitting: its keeper did not start");
  return held;
}

int keep_clipboard(std::istream& in) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!gtk_init_check(nullptr, nullptr) || !GDK_IS_X11_DISPLAY(gdk_display_get_default())) return 1;
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  const gboolean owned = gtk_clipboard_set_with_data(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets, static_cast<guint>(count),
      [](GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
        const auto* s = static_cast<const std::string*>(data);
        gtk_selection_data_set_text(selection, s->data(), static_cast<gint>(s->size()));
      },
      // Another application took the clipboard: nothing is left to keep.
      [](GtkClipboard*, gpointer) { gtk_main_quit(); }, &text);
  gtk_target_table_free(targets, count);
  if (!owned) return 1;
  std::fputs(kHeld, stdout);
  std::fflush(stdout);
  gtk_main();
  return 0;
}

}  // namespace inject
