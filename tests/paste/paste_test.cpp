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
  std::optional<std::string> now() {
    std::lock_guard g(mu);
    return content;
  }

  std::mutex mu;
  std::optional<std::string> content;
  bool unreadable = false;
  std::string set_error;
  std::vector<std::string> sets;
};

// Records the clipboard text each keystroke would paste, and the thread it ran on.
class FakeKeys : public inject::KeySynth {
 public:
  explicit FakeKeys(FakeClipboard& clipboard) : clipboard_(clipboard) {}
  Status synth_paste_keys() override {
    std::lock_guard g(mu);
    pasted.push_back(clipboard_.now().value_or("<none>"));
    threads.push_back(std::this_thread::get_id());
    if (!error.empty()) return tindrelow::err(error);
    return {};
  }
  std::mutex mu;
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

}  // namespace
