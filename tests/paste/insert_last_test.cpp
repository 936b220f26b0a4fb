// The core's paste and the bar's insert-last over fake clipboard, synthesizer, main thread and
// clock: how each road ends (state, clipboard, waits, diagnostics), overlapping pastes, and a
// paste asked for on the main thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/log.hpp"
#include "lib/events.hpp"
#include "lib/paste.hpp"
#include "support/app_harness.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::call;
using Strings = std::vector<std::string>;
using Events = std::vector<std::pair<std::string, std::string>>;

struct InsertLast : ::testing::Test {
  testing_support::AppHarness h;
  std::mutex mu;
  Strings lines;

  void SetUp() override {
    tindrelow::set_log_sink([this](std::string_view l) {
      std::lock_guard g(mu);
      lines.emplace_back(l);
    });
    h.register_state();
  }
  void TearDown() override { tindrelow::set_log_sink({}); }

  Strings log() {
    std::lock_guard g(mu);
    return lines;
  }
  Events events() {
    std::lock_guard g(h.desk.mu);
    return h.desk.events;
  }
  // The insert-last threads end with a state event.
  bool wait_for_events(size_t n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (events().size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
};

const std::string kTake = "héllo wörld";  // 11 characters, 13 bytes
const std::string kTyped = R"({"detail":"typed ✓","state":"idle"})";
const std::string kFailed = R"({"detail":"paste failed — text is on your clipboard, press Ctrl+V","state":"error"})";

TEST_F(InsertLast, EachRoadEndsAsTheUserExpects) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the clipboard's text before
    const char* failing;                // the fake desktop's failure, or ""
    std::string event;
    std::vector<long> waits;
    std::optional<std::string> after;  // the clipboard's text after
    Strings typed;
    std::string failure;  // the diagnostics line's error text, "" for success
  };
  const Case cases[] = {
      {"pasted, user's clipboard back", "copied by the user", "", kTyped, {150, 80, 600}, "copied by the user",
       {kTake}, ""},
      {"clipboard held no text: nothing restored", std::nullopt, "", kTyped, {150, 80, 600}, kTake, {kTake}, ""},
      {"synthesizer failure: restored, then the take put back for the user", "copied by the user", "keys", kFailed,
       {150, 80, 600}, kTake, {}, "the key synthesizer is gone"},
      {"main thread dropped the keystroke: the take stays", "copied by the user", "post", kFailed, {150, 80}, kTake,
       {}, "receiving on a closed channel"},
      {"clipboard cannot be set: no keys", "copied by the user", "clipboard_set", kFailed, {150},
       "copied by the user", {}, "the clipboard is held by another program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(h.desk.mu);
      h.desk.clipboard = c.before;
      h.desk.events.clear();
      h.desk.typed.clear();
      h.desk.waits.clear();
      h.desk.failing.clear();
      if (*c.failing) h.desk.failing.insert(c.failing);
    }
    {
      std::lock_guard g(mu);
      lines.clear();
    }
    *h.state().last_take.lock() = kTake;

    EXPECT_EQ(call(h.app, "bar_insert_last"), "null");
    ASSERT_TRUE(wait_for_events(1));
    EXPECT_EQ(events(), (Events{{"tindrelow://state", c.event}}));
    std::lock_guard g(h.desk.mu);
    EXPECT_EQ(h.desk.waits, c.waits);
    EXPECT_EQ(h.desk.clipboard, c.after);
    EXPECT_EQ(h.desk.typed, c.typed);
    Strings expected_log{"[tindrelow] insert-last: pasting 11 chars"};
    if (!c.failure.empty()) expected_log.push_back("[tindrelow] insert-last paste failed: " + c.failure);
    EXPECT_EQ(log(), expected_log);
    // The take is kept for the next insert.
    EXPECT_EQ(*h.state().last_take.lock(), kTake);
  }
}

// A session where nothing can type (no synthesizer): the take goes onto the clipboard and stays,
// and the state says so instead of "typed ✓".
TEST(InsertLastWhereNothingCanType, TheTakeIsLeftOnTheClipboardAndTheBarSaysSo) {
  testing_support::FakeDesktop desk;
  desk.clipboard = "copied by the user";
  lib::Ports ports = desk.ports();
  ports.keys = nullptr;
  lib::App app(ports, *app_config::build_app_context(web_assets::embedded()));
  auto [tx, rx] = tindrelow::channel<audio::Cmd>();
  app.manage(std::make_shared<lib::AppState>(tx, "/nonexistent", std::make_shared<std::atomic<float>>(0.0f),
                                             config::Settings{}));
  *app.state()->last_take.lock() = kTake;
  EXPECT_EQ(call(app, "bar_insert_last"), "null");
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard g(desk.mu);
      if (!desk.events.empty()) break;
    }
    std::this_thread::sleep_for(2ms);
  }
  std::lock_guard g(desk.mu);
  EXPECT_EQ(desk.events,
            (Events{{"tindrelow://state", R"({"detail":"copied — press Ctrl+V","state":"idle"})"}}));
  EXPECT_EQ(desk.clipboard, kTake);
  EXPECT_TRUE(desk.typed.empty());
  EXPECT_EQ(desk.waits, std::vector<long>{150}) << "no waits for a keystroke";
}

TEST_F(InsertLast, WithoutATakeOnlyALine) {
  EXPECT_EQ(call(h.app, "bar_insert_last"), "null");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log(), Strings{"[tindrelow] insert-last: no transcript stored"});
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(h.desk.waits.empty());
}

TEST_F(InsertLast, OverlappingPastesEachLandAndTheUserClipboardComesBack) {
  h.desk.clipboard = "copied by the user";
  h.desk.real_waits = true;  // each wait lets the other threads run, as a real paste's would
  *h.state().last_take.lock() = "the last take";

  // Insert-last twice in a row while a continuous-mode flush and a final take paste too.
  EXPECT_EQ(call(h.app, "bar_insert_last"), "null");
  EXPECT_EQ(call(h.app, "bar_insert_last"), "null");
  std::thread flush([&] { EXPECT_TRUE(lib::paste_or_leave_on_clipboard(h.app, "a flushed segment").ok()); });
  std::thread final_take([&] { EXPECT_TRUE(lib::paste_dispatch(h.app, "the final take").ok()); });
  flush.join();
  final_take.join();
  ASSERT_TRUE(wait_for_events(2));

  EXPECT_EQ(events(), (Events{{"tindrelow://state", kTyped}, {"tindrelow://state", kTyped}}));
  std::lock_guard g(h.desk.mu);
  Strings typed = h.desk.typed;
  std::sort(typed.begin(), typed.end());
  EXPECT_EQ(typed, (Strings{"a flushed segment", "the final take", "the last take", "the last take"}))
      << "each keystroke pasted its own text";
  EXPECT_EQ(h.desk.clipboard, "copied by the user");
}

// A main thread that reports the caller as itself, as the shell's does for its own thread.
class ThisThreadIsMain final : public lib::MainThread {
 public:
  void post(std::function<void()> task) override { task(); }
  bool is_current() const override { return true; }
};

TEST(PasteOnTheMainThread, FailsAtOnceInsteadOfWaitingForItself) {
  testing_support::FakeDesktop desk;
  desk.clipboard = "copied by the user";
  lib::Ports ports = desk.ports();
  ports.main_thread = std::make_shared<ThisThreadIsMain>();
  lib::App app(ports, *app_config::build_app_context(web_assets::embedded()));

  auto pasted = lib::paste_dispatch(app, "dictated");
  ASSERT_FALSE(pasted.ok());
  EXPECT_EQ(pasted.error(), "a paste cannot run on the main thread");
  EXPECT_EQ(desk.clipboard, "copied by the user");
  EXPECT_TRUE(desk.waits.empty());

  // The variant that leaves the text for the user still does.
  EXPECT_FALSE(lib::paste_or_leave_on_clipboard(app, "dictated").ok());
  EXPECT_EQ(desk.clipboard, "dictated");
}

}  // namespace
