// The real paste under X: the GTK clipboard, the XTest keystroke and a GTK entry that receives
// the text; the user's clipboard is another X client (xclip) before and is read back with it.
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Status) clash with its names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "inject/inject_desktop.hpp"
#include "inject/paste.hpp"

namespace {

using namespace std::chrono_literals;

void spin_once() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  std::this_thread::sleep_for(2ms);
}

// Runs work on a worker thread while the main loop serves the clipboard and the entry.
template <class F>
void serve_while(F work) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  while (!done) spin_once();
  worker.join();
}

bool spin_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 5000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    spin_once();
  }
  return true;
}

// Posts to the GLib main loop; a task that never runs is destroyed with its source.
void run_on_glib_main(std::function<void()> task) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Output of a command (run on a worker: xclip -o waits for the clipboard's owner, which may be
// this process's main loop).
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 256> buf{};
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  pclose(pipe);
  return out;
}

std::string read_clipboard_with_xclip() {
  std::string out;
  serve_while([&] { out = output_of("timeout 5 xclip -selection clipboard -o 2>/dev/null"); });
  return out;
}

// Another X client owns the clipboard with the given content (no quote marks) and target until
// someone takes it.
void own_clipboard_with_xclip(const std::string& content, const std::string& target = "UTF8_STRING") {
  std::string command = "printf '%s' '" + content + "' | xclip -selection clipboard -t " + target +
                        " -i >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // xclip forks away once it holds the selection; wait until it answers.
  std::string probe = "timeout 2 xclip -selection clipboard -t " + target + " -o 2>/dev/null";
  bool owned = false;
  for (int i = 0; i < 50 && !owned; ++i) {
    std::string got;
    serve_while([&] { got = output_of(probe); });
    owned = got == content;
  }
  ASSERT_TRUE(owned) << "xclip did not take the clipboard";
}

class GtkPaste : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs an X display (DISPLAY)"; }

  void SetUp() override {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    gtk_widget_show_all(window);
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(window) != 0; }));
    // No window manager runs under the test's X server: give the window the X focus directly.
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    Display* dpy = GDK_WINDOW_XDISPLAY(gdk_window);
    ASSERT_TRUE(spin_until([&] {
      XWindowAttributes attrs;
      return XGetWindowAttributes(dpy, GDK_WINDOW_XID(gdk_window), &attrs) && attrs.map_state == IsViewable;
    }));
    XSetInputFocus(dpy, GDK_WINDOW_XID(gdk_window), RevertToParent, CurrentTime);
    gtk_widget_grab_focus(entry);
    ASSERT_TRUE(spin_until([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window)) != 0; }));

    clipboard = inject::make_gtk_clipboard(run_on_glib_main);
    paster = std::make_unique<inject::Paster>(clipboard, inject::make_xtest_key_synth(), run_on_glib_main);
  }

  void TearDown() override {
    paster.reset();
    gtk_widget_destroy(window);
    spin_until([] { return true; });
  }

  std::string entry_text() const { return gtk_entry_get_text(GTK_ENTRY(entry)); }

  GtkWidget* window = nullptr;
  GtkWidget* entry = nullptr;
  std::shared_ptr<inject::Clipboard> clipboard;
  std::unique_ptr<inject::Paster> paster;
};

TEST_F(GtkPaste, TextLandsInTheEntryAndTheUserClipboardComesBack) {
  own_clipboard_with_xclip("what the user copied");
  const std::string text = "Grüße aus dem Diktat ✓";
  tindrelow::Status result;
  serve_while([&] { result = paster->paste(text); });
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(entry_text(), text);
  EXPECT_EQ(read_clipboard_with_xclip(), "what the user copied");
}

TEST_F(GtkPaste, ClipboardHoldingAnImageKeepsThePastedText) {
  own_clipboard_with_xclip("PNG-ish bytes", "image/png");
  tindrelow::Status result;
  serve_while([&] { result = paster->paste("plain words"); });
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(entry_text(), "plain words");
  EXPECT_EQ(read_clipboard_with_xclip(), "plain words");
}

TEST_F(GtkPaste, TwoPastesAtOnceBothLand) {
  own_clipboard_with_xclip("kept safe");
  std::atomic<int> ok{0};
  serve_while([&] {
    std::thread other([&] { ok += paster->paste("one ").ok(); });
    ok += paster->paste("two ").ok();
    other.join();
  });
  EXPECT_EQ(ok, 2);
  EXPECT_TRUE(entry_text() == "one two " || entry_text() == "two one ") << entry_text();
  EXPECT_EQ(read_clipboard_with_xclip(), "kept safe");
}

TEST_F(GtkPaste, ClipboardCallsOnTheMainThreadRunInPlace) {
  own_clipboard_with_xclip("before");
  // Called on the main thread with no loop iteration in between: waiting for the main thread
  // here would never end.
  auto previous = inject::clipboard_set(*clipboard, "set on the main thread");
  ASSERT_TRUE(previous.ok()) << previous.error();
  EXPECT_EQ(previous.value(), "before");
  auto now = clipboard->get_text();
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now.value(), "set on the main thread");
  EXPECT_EQ(read_clipboard_with_xclip(), "set on the main thread");
}

}  // namespace
