#include <gtk/gtk.h>

#include <string>
#include <thread>
#include <utility>

#include "common/channel.hpp"
#include "inject/inject_desktop.hpp"

// After our own headers: Xlib defines Status (and more) as macros.
#include <gdk/gdkx.h>
#undef Status

namespace inject {

namespace {

using TextResult = tindrelow::Result<std::optional<std::string>>;

GtkClipboard* system_clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// The text this process holds on the clipboard, while it holds it (main thread).
const std::string* g_held = nullptr;

// Main thread only. `which`: the clipboard or the primary selection.
tindrelow::Status set_now(GdkAtom which, std::string_view text) {
  const bool clipboard = which == GDK_SELECTION_CLIPBOARD;
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);

  auto* owned = new std::string(text);
  gboolean ok = gtk_clipboard_set_with_data(
      gtk_clipboard_get(which), targets, static_cast<guint>(count),
      [](GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
        const auto* s = static_cast<const std::string*>(data);
        gtk_selection_data_set_text(selection, s->data(), static_cast<gint>(s->size()));
      },
      [](GtkClipboard*, gpointer data) {
        if (g_held == data) g_held = nullptr;
        delete static_cast<std::string*>(data);
      },
      owned);
  gtk_target_table_free(targets, count);
  if (!ok) {
    delete owned;
    return tindrelow::err(clipboard ? "could not take ownership of the clipboard"
                                    : "could not take ownership of the primary selection");
  }
  if (!clipboard) return {};
  g_held = owned;
  // Lets a clipboard manager keep the text after the program ends.
  gtk_clipboard_set_can_store(system_clipboard(), nullptr, 0);
  return {};
}

// Main thread only: waits in a nested main loop, as GTK does for a synchronous read.
std::optional<std::string> read_now(GdkAtom which) {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(which));
  if (!text) return std::nullopt;
  std::string out(text);
  g_free(text);
  return out;
}

class GtkTextClipboard final : public Clipboard {
 public:
  explicit GtkTextClipboard(MainRunner run_on_main)
      : run_on_main_(std::move(run_on_main)), main_thread_(std::this_thread::get_id()) {}

  TextResult get_text() override { return get(GDK_SELECTION_CLIPBOARD); }
  tindrelow::Status set_text(std::string_view text) override { return set(GDK_SELECTION_CLIPBOARD, text); }
  TextResult get_primary_text() override { return get(GDK_SELECTION_PRIMARY); }
  tindrelow::Status set_primary_text(std::string_view text) override { return set(GDK_SELECTION_PRIMARY, text); }

  void keep_after_exit(const std::vector<std::string>& keeper) override {
    if (!on_main_thread() || !g_held) return;
    // A clipboard manager was handed the text when GTK's main loop ended.
    GdkDisplay* display = gdk_display_get_default();
    if (!display || gdk_display_supports_clipboard_persistence(display)) return;
    // Only X11 lets a process that has no window in front take the clipboard.
    if (!GDK_IS_X11_DISPLAY(display)) return;
    (void)hand_clipboard_to_keeper(keeper, *g_held);
  }

 private:
  TextResult get(GdkAtom which) {
    if (on_main_thread()) return read_now(which);
    auto [tx, rx] = tindrelow::channel<std::optional<std::string>>();
    run_on_main_([tx = std::move(tx), which]() mutable {
      // The answer comes in a callback; the main loop goes on serving meanwhile.
      auto* reply = new tindrelow::Sender<std::optional<std::string>>(std::move(tx));
      gtk_clipboard_request_text(
          gtk_clipboard_get(which),
          [](GtkClipboard*, const gchar* text, gpointer data) {
            auto* s = static_cast<tindrelow::Sender<std::optional<std::string>>*>(data);
            s->send(text ? std::optional<std::string>(text) : std::nullopt);
            delete s;
          },
          reply);
    });
    auto got = rx.recv();
    if (!got) return tindrelow::err("receiving on a closed channel");
    return std::move(*got);
  }

  tindrelow::Status set(GdkAtom which, std::string_view text) {
    if (on_main_thread()) return set_now(which, text);
    auto [tx, rx] = tindrelow::channel<tindrelow::Status>();
    run_on_main_([tx = std::move(tx), which, copy = std::string(text)]() mutable {
      tx.send(set_now(which, copy));
      tx.reset();
    });
    auto done = rx.recv();
    if (!done) return tindrelow::err("receiving on a closed channel");
    return std::move(*done);
  }

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  MainRunner run_on_main_;
  std::thread::id main_thread_;
};

}  // namespace

std::shared_ptr<Clipboard> make_gtk_clipboard(MainRunner run_on_main) {
  return std::make_shared<GtkTextClipboard>(std::move(run_on_main));
}

const tindrelow::Backend<Clipboard> kGtkClipboard{
    "gtk", [](const tindrelow::Session& session) -> tindrelow::Result<std::shared_ptr<Clipboard>> {
      return make_gtk_clipboard(session.run_on_main);
    }};

}  // namespace inject
