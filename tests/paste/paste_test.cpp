// The paste with fake clipboard, synthesizer, main thread and clock: the order of steps, the
// waits, what the clipboard holds afterwards, and that overlapping pastes do not mix.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "inject/paste.hpp"

namespace {

using namespace std::chrono_literals;
using tindrelow::Result;
using tindrelow::Status;

class FakeClipboard : public inject::Clipboard {
 public:
  Result<std::optional<std::string>> get_text() override {
    std::lock_guard g(mu);
    if (unreadable) return tindrelow::err("unreadable");
    return content;
  }
  Status set_text(std::string_view text) override {
    std::lock_guard g(mu);
    if (!set_error.empty()) return tindrelow::err(set_error);
    content = std::string(text);
    sets.push_back(content.value());
    return {};
  }
  Result<std::optional<std::string>> get_primary_text() override {
    std::lock_guard g(mu);
    if (!has_primary) return std::optional<std::string>();
    return primary;
  }
  Status set_primary_text(std::string_view text) override {
    std::lock_guard g(mu);
    if (!has_primary) return tindrelow::err("this desktop has no primary selection");
    primary = std::string(text);
    return {};
  }
  std::optional<std::string> now() {
    std::lock_guard g(mu);
    return content;
  }
  std::optional<std::string> now_primary() {
    std::lock_guard g(mu);
    return primary;
  }

  std::mutex mu;
  std::optional<std::string> content;
  bool has_primary = false;
  std::optional<std::string> primary;
  bool unreadable = false;
  std::string set_error;
  std::vector<std::string> sets;
};

// Records each keystroke, the text it would paste (the clipboard's, or the primary selection's
// for a chord that pastes that), and the thread it ran on.
class FakeKeys : public inject::KeySynth {
 public:
  explicit FakeKeys(FakeClipboard& clipboard) : clipboard_(clipboard) {}
  Status synth_paste_keys(const inject::PasteChord& chord) override {
    std::lock_guard g(mu);
    chords.push_back(inject::chord_name(chord));
    pasted.push_back((chord.primary ? clipboard_.now_primary() : clipboard_.now()).value_or("<none>"));
    threads.push_back(std::this_thread::get_id());
    if (!error.empty()) return tindrelow::err(error);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> chords;
  std::vector<std::string> pasted;
  std::vector<std::thread::id> threads;
  std::string error;

 private:
  FakeClipboard& clipboard_;
};

// A main thread of the test's own that serves posted tasks in order, or drops them.
class FakeMainThread {
 public:
  FakeMainThread() : thread_([this] { serve(); }) {}
  ~FakeMainThread() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  inject::MainRunner runner() {
    return [this](std::function<void()> task) {
      if (drop) return;  // the task is destroyed unrun
      {
        std::lock_guard g(mu_);
        tasks_.push_back(std::move(task));
      }
      cv_.notify_all();
    };
  }
  std::thread::id id() const { return thread_.get_id(); }
  bool drop = false;

 private:
  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  std::thread thread_;
};

// Adds up the waits; optionally also sleeps for real a little, so that other threads get to run
// inside a wait as they would in a real paste.
struct FakeClock {
  inject::Sleep sleeper(std::chrono::milliseconds real = 0ms) {
    return [this, real](std::chrono::milliseconds d) {
      {
        std::lock_guard g(mu);
        waits.push_back(d.count());
      }
      if (real > 0ms) std::this_thread::sleep_for(real);
    };
  }
  long total() {
    std::lock_guard g(mu);
    long t = 0;
    for (long w : waits) t += w;
    return t;
  }
  std::mutex mu;
  std::vector<long> waits;
};

struct Case {
  const char* name;
  std::optional<std::string> before;  // the clipboard's text before the paste
  bool unreadable = false;
  std::string set_error;
  std::string key_error;
  bool drop_task = false;
  // expected
  std::string result_error;  // empty: success
  std::vector<long> waits;
  std::optional<std::string> after;  // the clipboard's text after the paste
  std::vector<std::string> pasted;   // what each keystroke pasted
};

const Case kCases[] = {
    {"success puts the user's text back", "user text", false, "", "", false, "", {80, 600}, "user text", {"dictated"}},
    {"synthesizer failure still restores", "user text", false, "", "XTest is gone", false, "XTest is gone",
     {80, 600}, "user text", {"dictated"}},
    {"clipboard without text keeps the pasted text", std::nullopt, false, "", "", false, "", {80, 600}, "dictated",
     {"dictated"}},
    {"unreadable clipboard counts as no text", "user text", true, "", "", false, "", {80, 600}, "dictated",
     {"dictated"}},
    {"clipboard that cannot be set sends no keys", "user text", false, "clipboard locked", "", false,
     "clipboard locked", {}, "user text", {}},
    {"dropped main-thread task leaves the text", "user text", false, "", "", true, "receiving on a closed channel",
     {80}, "dictated", {}},
};

TEST(Paste, StepsWaitsAndClipboardAfterwards) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto clipboard = std::make_shared<FakeClipboard>();
    clipboard->content = c.before;
    clipboard->unreadable = c.unreadable;
    clipboard->set_error = c.set_error;
    auto keys = std::make_shared<FakeKeys>(*clipboard);
    keys->error = c.key_error;
    FakeMainThread main_thread;
    main_thread.drop = c.drop_task;
    FakeClock clock;
    inject::Paster paster(clipboard, keys, main_thread.runner(), clock.sleeper());

    Status result = paster.paste("dictated");
    EXPECT_EQ(result.ok() ? "" : result.error(), c.result_error);
    EXPECT_EQ(clock.waits, c.waits);
    EXPECT_EQ(clipboard->now(), c.after);
    EXPECT_EQ(keys->pasted, c.pasted);
    for (auto id : keys->threads) EXPECT_EQ(id, main_thread.id()) << "the keystroke runs on the main thread";
  }
}

TEST(Paste, FailedPasteLeavesTheTextOnTheClipboard) {
  auto clipboard = std::make_shared<FakeClipboard>();
  clipboard->content = "user text";
  auto keys = std::make_shared<FakeKeys>(*clipboard);
  keys->error = "no keyboard";
  FakeMainThread main_thread;
  FakeClock clock;
  inject::Paster paster(clipboard, keys, main_thread.runner(), clock.sleeper());

  auto result = paster.paste_or_leave_on_clipboard("dictated");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "no keyboard");
  EXPECT_EQ(clock.total(), 680);
  EXPECT_EQ(clipboard->now(), "dictated");
  EXPECT_EQ(clipboard->sets, (std::vector<std::string>{"dictated", "user text", "dictated"}));

  // Success leaves the user's text.
  keys->error.clear();
  auto again = paster.paste_or_leave_on_clipboard("again");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, inject::PasteOutcome::Typed);
  EXPECT_EQ(clipboard->now(), "dictated");
}

// A synthesizer that cannot type now (the desktop has not allowed it), or none at all.
class RefusedKeys final : public FakeKeys {
 public:
  using FakeKeys::FakeKeys;
  std::optional<std::string> cannot_type() const override { return "waiting for the desktop to allow typing"; }
};

TEST(Paste, WhereNothingCanTypeTheTextStaysOnTheClipboardWithoutAKeystroke) {
  auto clipboard = std::make_shared<FakeClipboard>();
  auto refused = std::make_shared<RefusedKeys>(*clipboard);
  FakeMainThread main_thread;
  for (std::shared_ptr<inject::KeySynth> keys : {std::shared_ptr<inject::KeySynth>(refused),
                                                 std::shared_ptr<inject::KeySynth>()}) {
    clipboard->content = "user text";
    clipboard->sets.clear();
    FakeClock clock;
    inject::Paster paster(clipboard, keys, main_thread.runner(), clock.sleeper());
    auto result = paster.paste_or_leave_on_clipboard("dictated");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, inject::PasteOutcome::LeftOnClipboard);
    EXPECT_EQ(clipboard->sets, std::vector<std::string>{"dictated"}) << "nothing put back";
    EXPECT_EQ(clock.total(), 0) << "no waits for a keystroke that is never sent";
    // The plain paste reports it as a failure with the reason.
    auto plain = paster.paste("dictated");
    ASSERT_FALSE(plain.ok());
    EXPECT_FALSE(plain.error().empty());
  }
  EXPECT_TRUE(refused->pasted.empty());
}

TEST(Paste, OverlappingPastesBothLandAndTheUserClipboardComesBack) {
  auto clipboard = std::make_shared<FakeClipboard>();
  clipboard->content = "user text";
  auto keys = std::make_shared<FakeKeys>(*clipboard);
  FakeMainThread main_thread;
  FakeClock clock;
  // Each wait lets the other thread run for real, as the 80 and 600 ms waits would.
  inject::Paster paster(clipboard, keys, main_thread.runner(), clock.sleeper(20ms));

  const std::vector<std::string> texts = {"flush of a segment", "the final take", "the last take again"};
  std::vector<std::thread> threads;
  for (const auto& t : texts)
    threads.emplace_back([&, t] { EXPECT_TRUE(paster.paste(t).ok()); });
  for (auto& t : threads) t.join();

  std::vector<std::string> pasted = keys->pasted;
  std::sort(pasted.begin(), pasted.end());
  std::vector<std::string> expected = texts;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pasted, expected) << "each keystroke pasted its own text";
  EXPECT_EQ(clipboard->now(), "user text");
}

// Window classes (or Wayland application ids) as the desktop reports them, and the keystroke
// that pastes there.
TEST(Paste, TheKeystrokeSuitsTheWindowInFront) {
  const struct {
    const char* window_class;
    const char* chord;
    bool primary;
  } cases[] = {
      {"", "Ctrl+V", false},
      {"firefox", "Ctrl+V", false},
      {"Gedit", "Ctrl+V", false},
      {"XTermish", "Ctrl+V", false},  // a name is matched whole
      {"XTerm", "Shift+Insert", true},
      {"UXTerm", "Shift+Insert", true},
      {"URxvt", "Shift+Insert", true},
      {"Gnome-terminal", "Ctrl+Shift+V", false},
      {"Sakura", "Ctrl+Shift+V", false},
      {"Tilix", "Ctrl+Shift+V", false},
      {"Terminator", "Ctrl+Shift+V", false},
      {"Xfce4-terminal", "Ctrl+Shift+V", false},
      {"Guake", "Ctrl+Shift+V", false},
      {"konsole", "Ctrl+Shift+V", false},
      {"kitty", "Ctrl+Shift+V", false},
      {"Alacritty", "Ctrl+Shift+V", false},
      {"foot", "Ctrl+Shift+V", false},
      {"org.wezfurlong.wezterm", "Ctrl+Shift+V", false},
      {"st-256color", "Ctrl+Shift+V", false},
      // native Wayland terminals' application ids
      {"org.gnome.Terminal", "Ctrl+Shift+V", false},
      {"org.kde.konsole", "Ctrl+Shift+V", false},
      {"xfce4-terminal", "Ctrl+Shift+V", false},
  };
  for (const auto& c : cases) {
    const auto chord = inject::paste_chord_for(c.window_class);
    EXPECT_EQ(inject::chord_name(chord), c.chord) << c.window_class;
    EXPECT_EQ(chord.primary, c.primary) << c.window_class;
  }
}

// The paste follows the window in front: a terminal gets its own key, the xterm family the text
// in the primary selection too, which is put back afterwards like the clipboard.
TEST(Paste, TerminalsGetTheirPasteKeyAndTheXtermFamilyThePrimarySelection) {
  auto clipboard = std::make_shared<FakeClipboard>();
  auto keys = std::make_shared<FakeKeys>(*clipboard);
  FakeMainThread main_thread;
  FakeClock clock;
  std::string front;
  inject::Paster paster(clipboard, keys, main_thread.runner(), clock.sleeper(), [&] { return front; });
  struct Step {
    std::string front;
    bool has_primary;
    std::string result;  // "" for success
    std::string pressed;  // the keystroke and what it pasted
  } steps[] = {
      {"Sakura", true, "", "Ctrl+Shift+V dictated"},
      {"XTerm", true, "", "Shift+Insert dictated"},
      {"Gedit", true, "", "Ctrl+V dictated"},
      // Without a primary selection Shift+Insert would paste something else: nothing is sent.
      {"XTerm", false, "this desktop has no primary selection", ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.front);
    front = step.front;
    clipboard->content = "user text";
    clipboard->has_primary = step.has_primary;
    clipboard->primary = "user selection";
    keys->pasted.clear();
    keys->chords.clear();
    Status result = paster.paste("dictated");
    EXPECT_EQ(result.ok() ? "" : result.error(), step.result);
    std::string pressed;
    for (size_t i = 0; i < keys->chords.size(); ++i) pressed += keys->chords[i] + " " + keys->pasted[i];
    EXPECT_EQ(pressed, step.pressed);
    if (step.result.empty()) EXPECT_EQ(clipboard->now(), "user text");
    EXPECT_EQ(clipboard->now_primary(), "user selection") << "the user's selection is back";
  }
}

}  // namespace
