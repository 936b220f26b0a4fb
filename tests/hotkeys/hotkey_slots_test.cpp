// The two hotkey slots through the page commands, over a fake shortcut service: registering,
// the clash of the slots, a refusal by the desktop, the settings the setters store, and the pause
// while the settings page captures a combo.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/channel.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "config/keychain.hpp"
#include "hotkeys/global_shortcuts_bindings.hpp"
#include "lib/dispatch.hpp"
#include "lib/hotkey.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::call;
using Strings = std::vector<std::string>;

class MemoryStore final : public config::SecretStore {
 public:
  tindrelow::Result<std::optional<std::string>> read() override { return std::optional<std::string>{}; }
  tindrelow::Status write(const std::string&) override { return {}; }
};

hotkeys::Hotkey hk(const char* text) { return *hotkeys::parse_hotkey(text); }

struct Slots : ::testing::Test {
  testing_support::TempDir dir;
  testing_support::AppHarness h;
  Strings lines;

  void SetUp() override {
    config::set_default_store(std::make_unique<MemoryStore>());
    tindrelow::set_log_sink([this](std::string_view l) { lines.emplace_back(l); });
    h.register_state(dir.path());
    // As start-up does: the settings' two combos (the defaults).
    ASSERT_EQ(call(h.app, "resume_shortcuts"), "null");
    lines.clear();
  }
  void TearDown() override { tindrelow::set_log_sink({}); }

  std::optional<hotkeys::Hotkey> show() { return *h.state().show_registered.lock(); }
  std::optional<hotkeys::Hotkey> mute() { return *h.state().mute_registered.lock(); }
  std::string saved_file() {
    auto text = tindrelow::read_file(dir.path() / "settings.json");
    return text ? *text : "<none>";
  }
  bool pressing_reaches_the_handler(const char* combo) { return h.desk.shortcuts->press(hk(combo)); }
};

TEST_F(Slots, DefaultsAreRegisteredAndEqualCombosClash) {
  EXPECT_EQ(show(), hk("Ctrl+Shift+H"));
  EXPECT_EQ(mute(), hk("Ctrl+H"));
  EXPECT_TRUE(pressing_reaches_the_handler("Ctrl+Shift+H"));
  EXPECT_TRUE(pressing_reaches_the_handler("Ctrl+H"));

  struct Case {
    const char* command;
    const char* combo;
    std::string answer;
  };
  const Case cases[] = {
      {"set_hotkey", "ctrl+keyh", "ERR:\"ctrl+keyh\" is already used by the other Tindrelow hotkey"},
      {"set_mute_hotkey", "Shift + Ctrl + H", "ERR:\"Shift + Ctrl + H\" is already used by the other Tindrelow hotkey"},
      {"set_hotkey", "Ctrl+Shift+",
       "ERR:unrecognized hotkey \"Ctrl+Shift+\": Found empty token while parsing hotkey: Ctrl+Shift+"},
      {"set_mute_hotkey", "Ctrl+H+Shift",
       "ERR:unrecognized hotkey \"Ctrl+H+Shift\": Invalid hotkey format: \"Ctrl+H+Shift\", an hotkey should have the "
       "modifiers first and only one main key, for example: \"Shift + Alt + K\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.combo);
    EXPECT_EQ(call(h.app, c.command, tindrelow::to_compact(tindrelow::Json{{"hotkey", c.combo}})), c.answer);
    // Nothing changed: both still registered, no setting written.
    EXPECT_EQ(show(), hk("Ctrl+Shift+H"));
    EXPECT_EQ(mute(), hk("Ctrl+H"));
    EXPECT_TRUE(h.desk.shortcuts->is_registered(hk("Ctrl+Shift+H")));
    EXPECT_TRUE(h.desk.shortcuts->is_registered(hk("Ctrl+H")));
    EXPECT_EQ(saved_file(), "<none>");
  }
  EXPECT_TRUE(lines.empty());
}

TEST_F(Slots, SetterRegistersStoresTheTextAsGivenAndSaves) {
  EXPECT_EQ(call(h.app, "set_hotkey", R"({"hotkey": "alt + KeyJ"})"), "null");
  EXPECT_EQ(show(), hk("Alt+J"));
  EXPECT_FALSE(h.desk.shortcuts->is_registered(hk("Ctrl+Shift+H")));
  EXPECT_TRUE(pressing_reaches_the_handler("Alt+J"));
  EXPECT_EQ(h.state().settings.lock()->hotkey, "alt + KeyJ");
  EXPECT_EQ(tindrelow::parse_strict(saved_file())->at("hotkey"), "alt + KeyJ");
  EXPECT_EQ(lines, Strings{"[tindrelow] Show hotkey alt + KeyJ registered OK"});

  // The combo it already has: registered again, still working.
  EXPECT_EQ(call(h.app, "set_mute_hotkey", R"({"hotkey": "Ctrl+H"})"), "null");
  EXPECT_EQ(mute(), hk("Ctrl+H"));
  EXPECT_TRUE(pressing_reaches_the_handler("Ctrl+H"));
  EXPECT_EQ(h.state().settings.lock()->mute_hotkey, "Ctrl+H");
}

TEST_F(Slots, RefusedComboEmptiesTheSlotUntilResume) {
  h.desk.shortcuts->refuse(hk("Ctrl+Alt+K"), "the key combination is already grabbed by another X client");
  EXPECT_EQ(call(h.app, "set_mute_hotkey", R"({"hotkey": "Ctrl+Alt+K"})"),
            "ERR:hotkey \"Ctrl+Alt+K\" unavailable (the key combination is already grabbed by another X client) — "
            "another app may own it");
  // The slot is empty and its old hotkey is gone; the settings keep the old text.
  EXPECT_FALSE(mute().has_value());
  EXPECT_FALSE(pressing_reaches_the_handler("Ctrl+H"));
  EXPECT_TRUE(pressing_reaches_the_handler("Ctrl+Shift+H"));
  EXPECT_EQ(h.state().settings.lock()->mute_hotkey, "Ctrl+H");
  EXPECT_EQ(saved_file(), "<none>");

  // The page always resumes after a capture: the settings' combo comes back.
  EXPECT_EQ(call(h.app, "resume_shortcuts"), "null");
  EXPECT_EQ(mute(), hk("Ctrl+H"));
  EXPECT_TRUE(pressing_reaches_the_handler("Ctrl+H"));

  // An empty slot clashes with nothing: the other slot may take its combo.
  ASSERT_EQ(call(h.app, "set_mute_hotkey", R"({"hotkey": "Ctrl+Alt+K"})").rfind("ERR:hotkey", 0), 0u);
  EXPECT_EQ(call(h.app, "set_hotkey", R"({"hotkey": "Ctrl+H"})"), "null");
  EXPECT_EQ(show(), hk("Ctrl+H"));
}

TEST_F(Slots, SuspendSilencesBothUntilResume) {
  EXPECT_EQ(call(h.app, "suspend_shortcuts"), "null");
  EXPECT_FALSE(pressing_reaches_the_handler("Ctrl+Shift+H"));
  EXPECT_FALSE(pressing_reaches_the_handler("Ctrl+H"));
  // The slots keep their hotkeys: the other slot's combo still clashes.
  EXPECT_EQ(show(), hk("Ctrl+Shift+H"));
  EXPECT_EQ(call(h.app, "set_hotkey", R"({"hotkey": "Ctrl+H"})"),
            "ERR:\"Ctrl+H\" is already used by the other Tindrelow hotkey");
  // A change during the pause registers at once.
  EXPECT_EQ(call(h.app, "set_hotkey", R"({"hotkey": "F7"})"), "null");
  EXPECT_TRUE(pressing_reaches_the_handler("F7"));
  EXPECT_FALSE(pressing_reaches_the_handler("Ctrl+H"));

  EXPECT_EQ(call(h.app, "resume_shortcuts"), "null");
  EXPECT_TRUE(pressing_reaches_the_handler("F7"));
  EXPECT_TRUE(pressing_reaches_the_handler("Ctrl+H"));
  EXPECT_EQ(h.desk.shortcuts->registered().size(), 2u);
}

// A desktop that asks its user before it binds (the portal): the setter's answer waits for the
// desktop's, while other commands are served at once; the page's resume during the wait leaves
// the waiting slot to that answer; a suspension withdraws a waiting registration.
TEST_F(Slots, SettersAnswerWhenTheDesktopDoes) {
  auto& desktop = *h.desk.shortcuts;
  desktop.hold_answers(true);
  auto [tx, answer] = tindrelow::channel<std::string>();
  auto start = [&, tx = tx](const char* command, const char* combo) {
    lib::Call c;
    c.name = command;
    c.body = tindrelow::Json{{"hotkey", combo}};
    c.window = "main";
    c.responder = lib::Responder([tx](lib::Answer a) { tx.send(a.ok ? a.json : "ERR:" + a.error); });
    ASSERT_TRUE(lib::command_table().dispatch(h.app, std::move(c)));
  };

  start("set_hotkey", "Ctrl+Alt+J");
  EXPECT_FALSE(answer.try_recv().has_value());
  EXPECT_EQ(call(h.app, "set_mute_hotkey", R"({"hotkey": "ctrl+alt+keyj"})"),
            "ERR:\"ctrl+alt+keyj\" is already used by the other Tindrelow hotkey");
  EXPECT_EQ(call(h.app, "resume_shortcuts"), "null");
  EXPECT_EQ(desktop.waiting(), 2u) << "the new Show combo, and the Mute combo again";
  EXPECT_FALSE(show().has_value());
  EXPECT_TRUE(lines.empty());

  EXPECT_EQ(desktop.answer_waiting(), 2u);
  EXPECT_EQ(answer.try_recv(), "null");
  EXPECT_EQ(show(), hk("Ctrl+Alt+J"));
  EXPECT_EQ(tindrelow::parse_strict(saved_file())->at("hotkey"), "Ctrl+Alt+J");
  EXPECT_EQ(lines, (Strings{"[tindrelow] Show hotkey Ctrl+Alt+J registered OK",
                            "[tindrelow] Mute hotkey Ctrl+H registered OK"}));

  start("set_mute_hotkey", "Ctrl+Alt+K");
  EXPECT_EQ(call(h.app, "suspend_shortcuts"), "null");
  EXPECT_EQ(answer.try_recv(),
            "ERR:hotkey \"Ctrl+Alt+K\" not registered: the settings window is recording a new hotkey");
  EXPECT_EQ(desktop.waiting(), 0u);
  EXPECT_EQ(desktop.answer_waiting(), 0u);
  EXPECT_FALSE(mute().has_value());
  EXPECT_EQ(h.state().settings.lock()->mute_hotkey, "Ctrl+H");
}

// A compositor key binding launches the program again with "--hotkey <slot> press|release"; the
// running instance takes it as a key event of the hotkey in that slot.
TEST_F(Slots, HandedOverKeyEventsReachTheSlotsHotkeyUnlessSuspended) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(lib::hand_over_hotkey(h.app, Args{"--hotkey", "show", "press"}));
  EXPECT_TRUE(h.state().active.load()) << "the show hotkey's press opens a bar session";
  EXPECT_TRUE(lib::hand_over_hotkey(h.app, Args{"--hotkey", "show", "release"}));
  EXPECT_TRUE(lib::hand_over_hotkey(h.app, Args{"--hotkey", "show", "press"}));
  EXPECT_FALSE(h.state().active.load()) << "released and pressed again: the session closes";
  EXPECT_TRUE(lines.empty());

  // Suspended (the page captures a combo): the event is dropped.
  EXPECT_EQ(call(h.app, "suspend_shortcuts"), "null");
  EXPECT_TRUE(lib::hand_over_hotkey(h.app, Args{"--hotkey", "show", "press"}));
  EXPECT_FALSE(h.state().active.load());
  EXPECT_EQ(lines, Strings{"[tindrelow] hotkey hand-over: the show hotkey is not registered now"});
  EXPECT_EQ(call(h.app, "resume_shortcuts"), "null");
  lines.clear();

  // Malformed hand-overs are taken (and said to be wrong); other arguments are no hand-over.
  for (const Args& bad : {Args{"--hotkey"}, Args{"--hotkey", "mute", "press"}, Args{"--hotkey", "show", "down"},
                          Args{"--hotkey", "dictation", "press", "now"}}) {
    EXPECT_TRUE(lib::hand_over_hotkey(h.app, bad));
  }
  EXPECT_EQ(lines.size(), 4u);
  EXPECT_FALSE(h.state().active.load());
  for (const Args& other : {Args{}, Args{"--verbose"}, Args{"dictation", "--hotkey"}}) {
    EXPECT_FALSE(lib::hand_over_hotkey(h.app, other));
  }
}

TEST_F(Slots, FailedSaveKeepsTheNewHotkeyRegisteredAndInMemory) {
  testing_support::AppHarness other;
  ASSERT_TRUE(tindrelow::write_file(dir.path() / "a-file", "").ok());
  other.register_state(dir.path() / "a-file" / "data");
  EXPECT_EQ(call(other.app, "set_hotkey", R"({"hotkey": "Ctrl+F5"})"), "ERR:Not a directory (os error 20)");
  EXPECT_EQ(*other.state().show_registered.lock(), hk("Ctrl+F5"));
  EXPECT_TRUE(other.desk.shortcuts->is_registered(hk("Ctrl+F5")));
  EXPECT_EQ(other.state().settings.lock()->hotkey, "Ctrl+F5");
}

TEST(SlotsBeforeSetup, CommandsAnswerThatTheStateIsMissing) {
  testing_support::AppHarness h;
  for (const char* name : {"set_hotkey", "suspend_shortcuts", "resume_shortcuts", "bar_insert_last"}) {
    const std::string answer = call(h.app, name, R"({"hotkey": "F7"})");
    EXPECT_NE(answer.find("state not managed"), std::string::npos) << name << ": " << answer;
  }
  EXPECT_TRUE(h.desk.shortcuts->registered().empty());
}

// Where the keys come from the compositor's own bindings, registering cannot tell whether the user
// has made them: each slot says which command its binding must run, instead of the ready line,
// until a key event of that slot has come through the hand-over.
TEST(CompositorBindings, EachSlotNamesItsBindingUntilAKeyEventOfItsOwnComesThrough) {
  config::set_default_store(std::make_unique<MemoryStore>());
  testing_support::FakeDesktop desk;
  lib::Ports ports = desk.ports();
  ports.shortcuts = hotkeys::make_compositor_binding_shortcuts();
  lib::App app{ports, *app_config::build_app_context(web_assets::embedded())};
  testing_support::TempDir dir;
  auto [tx, rx] = tindrelow::channel<audio::Cmd>();
  app.manage(std::make_shared<lib::AppState>(tx, dir.path(), std::make_shared<std::atomic<float>>(0.0f),
                                             config::Settings{}));
  ASSERT_EQ(call(app, "resume_shortcuts"), "null");

  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  auto notice = [&](const char* combo, const char* slot) {
    return tindrelow::quote("hotkey \"" + std::string(combo) + "\" needs a key binding of your desktop: bind it to run \"" +
                            exe + " --hotkey " + slot + " press\", and its release to run \"" + exe + " --hotkey " +
                            slot + " release\"");
  };
  EXPECT_EQ(call(app, "hotkey_failure"), notice("Ctrl+H", "dictation")) << "the dictation hotkey's comes first";
  ASSERT_FALSE(desk.events.empty());
  EXPECT_EQ(desk.events.back().first, "tindrelow://hotkey-failure");

  // The show hotkey's binding works: only the dictation hotkey's notice is left.
  EXPECT_TRUE(lib::hand_over_hotkey(app, {"--hotkey", "show", "press"}));
  EXPECT_TRUE(lib::hand_over_hotkey(app, {"--hotkey", "show", "release"}));
  EXPECT_EQ(call(app, "hotkey_failure"), notice("Ctrl+H", "dictation"));
  // A new combo for the show hotkey needs no new binding: the same command serves it.
  EXPECT_EQ(call(app, "set_hotkey", R"({"hotkey":"Ctrl+Alt+J"})"), "null");
  EXPECT_EQ(call(app, "hotkey_failure"), notice("Ctrl+H", "dictation"));
  EXPECT_EQ(call(app, "set_mute_hotkey", R"({"hotkey":"Ctrl+Alt+K"})"), "null");
  EXPECT_EQ(call(app, "hotkey_failure"), notice("Ctrl+Alt+K", "dictation"));
}

}  // namespace
