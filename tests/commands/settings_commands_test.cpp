// The settings commands through the program's command table, on a real data directory: what each
// setter answers, what reaches "settings.json" and what get_settings shows afterwards; failing
// saves, the device switch of the audio thread, launch at login in a temporary home, history
// and the calls that arrive before the state exists.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/fs.hpp"
#include "config/keychain.hpp"
#include "shell/autostart.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::AppHarness;
using testing_support::call;
using testing_support::TempDir;
using tindrelow::Json;

// Reads as having no entry and accepts writes without keeping them, so these tests stay off the
// real keychain and a key can only come from the Settings given to start or from a setter.
class NoKeychain final : public config::SecretStore {
 public:
  tindrelow::Result<std::optional<std::string>> read() override { return std::optional<std::string>{}; }
  tindrelow::Status write(const std::string&) override { return {}; }
};

// data is only a path below tmp and is not created here, so a test can tell from its absence that
// a call wrote nothing. h is a pointer so that a test can swap in a new harness.
struct Commands : ::testing::Test {
  TempDir tmp;
  fs::path data = tmp / "data";
  std::unique_ptr<AppHarness> h = std::make_unique<AppHarness>();

  void SetUp() override { config::set_default_store(std::make_unique<NoKeychain>()); }

  // Registers the state without creating the data folder; a test that places files there by hand
  // has to create it first.
  void start(config::Settings s = {}) { h->register_state(data, std::move(s)); }

  // The file as JSON, or null when there is none.
  Json stored() const {
    // A file that cannot be read counts as absent. One that is not valid JSON gives a string
    // instead, so a damaged file passes neither for a missing one nor for an object.
    auto text = tindrelow::read_file(data / "settings.json");
    if (!text) return nullptr;
    auto j = tindrelow::parse_strict(*text);
    return j ? *j : Json("<not json>");
  }
  // Usable only after start: before that the answer is an error text, which does not parse.
  Json shown() const { return *tindrelow::parse_strict(call(h->app, "get_settings")); }
  // Takes at most one command out of the channel and does not wait. Each call uses up what it
  // returns, so a further call that gives nothing proves that no second command was sent.
  std::optional<audio::Cmd> device_switch() { return h->audio_rx.try_recv(); }
};

// Comparing as text keeps apart values that are equal as numbers, such as 3 and 3.0.
std::string compact(const Json& j) { return tindrelow::to_compact(j); }

const std::string kInvalid = "ERR:invalid args ";

// One table for every setter: the answer, and on success the members written to the file and
// shown by get_settings; on failure no file may appear and the record keeps its defaults.
TEST_F(Commands, SettersCheckFilterStoreAndAnswer) {
  // A null answer accepts an error that begins with kInvalid, for cases where its exact wording
  // does not matter. members stays empty for refused calls.
  struct Case {
    const char* name;
    const char* args;
    const char* answer;
    std::vector<std::pair<const char*, const char*>> members;  // key, compact JSON value
  };
  // Seconds that are negative or infinite as a float become 0.0: 1e300 overflows, while 3.4e38
  // still fits below the float limit of about 3.4028e38. Coordinates must be written as integers,
  // so even 10.0 is refused, and x is checked before y. A blank model name falls back to the
  // default. App styles are matched after trimming but stored untrimmed, so " chat " stays while
  // "Email" and "formal" are dropped. A custom style needs both a name and a text that are not
  // blank. A missing device name means the same as null.
  const Case cases[] = {
      {"set_cleanup", R"({"enabled":false})", "null", {{"cleanup", "false"}}},
      {"set_cleanup", R"({"enabled":"yes"})",
       "ERR:invalid args `enabled` for command `set_cleanup`: invalid type: string \"yes\", expected a boolean", {}},
      {"set_cleanup", R"({})",
       "ERR:invalid args `enabled` for command `set_cleanup`: command set_cleanup missing required key enabled", {}},
      {"set_ai_format", R"({"enabled":true,"extra":[1]})", "null", {{"ai_format", "true"}}},
      {"set_ai_format", R"({"enabled":1})", nullptr, {}},

      {"set_auto_stop", R"({"secs":3})", "null", {{"auto_stop_silence_secs", "3.0"}}},
      {"set_auto_stop", R"({"secs":0.5})", "null", {{"auto_stop_silence_secs", "0.5"}}},
      {"set_auto_stop", R"({"secs":0.1})", "null", {{"auto_stop_silence_secs", "0.1"}}},
      {"set_auto_stop", R"({"secs":-1})", "null", {{"auto_stop_silence_secs", "0.0"}}},
      {"set_auto_stop", R"({"secs":-0.0})", "null", {{"auto_stop_silence_secs", "0.0"}}},
      {"set_auto_stop", R"({"secs":1e300})", "null", {{"auto_stop_silence_secs", "0.0"}}},  // infinite as a float
      {"set_auto_stop", R"({"secs":3.4e38})", "null", {{"auto_stop_silence_secs", "3.4e38"}}},
      {"set_auto_stop", R"({"secs":"3"})",
       "ERR:invalid args `secs` for command `set_auto_stop`: invalid type: string \"3\", expected f32", {}},
      {"set_auto_stop", R"({"secs":null})", nullptr, {}},

      {"save_bar_pos", R"({"x":100,"y":-20})", "null", {{"bar_x", "100"}, {"bar_y", "-20"}}},
      {"save_bar_pos", R"({"x":-2147483648,"y":2147483647})", "null",
       {{"bar_x", "-2147483648"}, {"bar_y", "2147483647"}}},
      {"save_bar_pos", R"({"x":10.5,"y":"never read"})",
       "ERR:invalid args `x` for command `save_bar_pos`: invalid type: floating point `10.5`, expected i32", {}},
      {"save_bar_pos", R"({"x":10.0,"y":3})", nullptr, {}},
      {"save_bar_pos", R"({"x":3000000000,"y":0})",
       "ERR:invalid args `x` for command `save_bar_pos`: invalid value: integer `3000000000`, expected i32", {}},
      {"save_bar_pos", R"({"x":0,"y":-2147483649})", nullptr, {}},
      {"save_bar_pos", R"({"x":1})",
       "ERR:invalid args `y` for command `save_bar_pos`: command save_bar_pos missing required key y", {}},

      {"set_dictation_mode", R"({"mode":"continuous"})", "null", {{"dictation_mode", R"("continuous")"}}},
      {"set_dictation_mode", R"({"mode":"push_to_talk"})", "null", {{"dictation_mode", R"("push_to_talk")"}}},
      {"set_dictation_mode", R"({"mode":"Toggle"})", "ERR:unknown dictation mode: Toggle", {}},
      {"set_dictation_mode", R"({"mode":"toggle "})", "ERR:unknown dictation mode: toggle ", {}},
      {"set_dictation_mode", R"({"mode":""})", "ERR:unknown dictation mode: ", {}},

      {"set_ai_provider", R"({"provider":"groq"})", "null", {{"ai_provider", R"("groq")"}}},
      {"set_ai_provider", R"({"provider":"GROQ"})", "ERR:unknown provider: GROQ", {}},
      {"set_ai_provider", R"({"provider":"openai"})", "ERR:unknown provider: openai", {}},

      {"set_ollama_model", R"({"model":"   "})", "null", {{"ollama_model", R"("llama3.2:3b")"}}},
      {"set_ollama_model", R"({"model":" \tmistral:7b \n"})", "null", {{"ollama_model", R"("mistral:7b")"}}},
      {"set_ollama_model", "{\"model\":\"\u3000qwen2\u00a0\"}", "null", {{"ollama_model", R"("qwen2")"}}},

      // Blank first items go, the rest stay in order and untrimmed; an empty second item stays.
      {"set_dictionary", R"({"pairs":[["","x"],[" teh ","the"],["  ","y"],["a",""]]})", "null",
       {{"dictionary", R"([[" teh ","the"],["a",""]])"}}},
      {"set_dictionary", R"({"pairs":[["a","b"],["c","d","e"]]})",
       "ERR:invalid args `pairs` for command `set_dictionary`: invalid length 3, expected a pair of two strings", {}},
      {"set_dictionary", R"({"pairs":[["a",1]]})", nullptr, {}},
      {"set_dictionary", R"({"pairs":"a=b"})", nullptr, {}},
      {"set_snippets", "{\"pairs\":[[\"\u00a0\",\"nbsp\"],[\"brb\",\"be right back\"]]}", "null",
       {{"snippets", R"([["brb","be right back"]])"}}},
      {"set_snippets", R"({"pairs":[]})", "null", {{"snippets", "[]"}}},
      {"set_app_styles",
       R"({"pairs":[["slack"," chat "],["mail","Email"],["x","formal"],["","chat"],["code","code"],["jira","ticket"]]})",
       "null", {{"app_styles", R"([["slack"," chat "],["code","code"],["jira","ticket"]])"}}},
      {"set_custom_styles", R"({"pairs":[["formal"," "],["","be brief"],["pirate","talk like a pirate"]]})", "null",
       {{"custom_styles", R"([["pirate","talk like a pirate"]])"}}},
      {"set_custom_styles", R"({"pairs":[[" ","x"],["y","\t"]]})", "null", {{"custom_styles", "[]"}}},

      {"set_input_device", R"({"name":"USB mic"})", "null", {{"input_device", R"("USB mic")"}}},
      {"set_input_device", R"({"name":null})", "null", {{"input_device", "null"}}},
      {"set_input_device", R"({})", "null", {{"input_device", "null"}}},
      {"set_input_device", R"({"name":5})",
       "ERR:invalid args `name` for command `set_input_device`: invalid type: integer `5`, expected a string or null",
       {}},
  };
  // What get_settings shows for an untouched record; every case is measured against it.
  const Json defaults = config::settings_json(config::Settings{});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    // A new folder and harness for each case, so that no file or value carries over from the one
    // before. data has to be changed before start, which passes it on to the state.
    TempDir fresh;
    data = fresh / "data";
    h = std::make_unique<AppHarness>();
    start();
    const std::string got = call(h->app, c.name, c.args);
    if (c.answer) {
      EXPECT_EQ(got, c.answer);
    } else {
      EXPECT_EQ(got.rfind(kInvalid, 0), 0u) << got;
    }
    // A refused call must leave no trace in any of three places: the file, the record and the
    // channel to the audio thread. The checks after this block apply to successful calls only.
    if (got != "null") {
      EXPECT_TRUE(stored().is_null()) << "a refused call wrote the file";
      EXPECT_EQ(shown(), defaults);
      EXPECT_FALSE(device_switch());
      continue;
    }
    const Json file = stored();
    ASSERT_TRUE(file.is_object());
    // The file holds the whole record except the key, not just the changed member. A setting added
    // to or taken from the file changes this count.
    EXPECT_EQ(file.size(), 22u);
    EXPECT_FALSE(file.contains("groq_api_key"));
    const Json now = shown();
    for (const auto& [key, value] : c.members) {
      EXPECT_EQ(compact(file[key]), value) << key;
      EXPECT_EQ(compact(now[key]), value) << key;
    }
    // Nothing else moved.
    Json expected = defaults;
    // Lays only the case's members over the defaults and compares the whole record, so a setter
    // that also moves a neighbouring setting fails here. For "secs":-1 the one difference is
    // auto_stop_silence_secs at 0.0.
    for (const auto& [key, value] : c.members) expected[key] = *tindrelow::parse_strict(value);
    EXPECT_EQ(compact(now), compact(expected));
  }
}

// A save whose temporary file cannot be written (a folder holds its place) answers the system's
// text, yet the record already holds the new value; the next successful save writes every change.
TEST_F(Commands, FailedSaveKeepsTheNewValueAndSendsNoDeviceSwitch) {
  start();
  ASSERT_TRUE(tindrelow::create_dirs(data / "settings.json.tmp").ok());

  // The setter changes the record before it saves and does not take the change back when saving
  // fails, so the answer is an error while get_settings already shows false.
  EXPECT_EQ(call(h->app, "set_cleanup", R"({"enabled":false})"), "ERR:Is a directory (os error 21)");
  EXPECT_EQ(shown()["cleanup"], false);
  EXPECT_EQ(call(h->app, "set_input_device", R"({"name":"USB mic"})"), "ERR:Is a directory (os error 21)");
  EXPECT_EQ(shown()["input_device"], "USB mic");
  // The switch is sent only after a successful save, although the record already names the new
  // device.
  EXPECT_FALSE(device_switch()) << "the audio thread was told although nothing was saved";
  EXPECT_TRUE(stored().is_null());

  // With the name free again, the save for an unrelated setter writes the full record, and so
  // carries both earlier changes to disk.
  fs::remove(data / "settings.json.tmp");
  EXPECT_EQ(call(h->app, "save_bar_pos", R"({"x":5,"y":6})"), "null");
  const Json file = stored();
  EXPECT_EQ(file["cleanup"], false);
  EXPECT_EQ(file["input_device"], "USB mic");
  EXPECT_EQ(file["bar_x"], 5);
  // Saving the device name late does not make up for the switch held back before; only
  // set_input_device sends one.
  EXPECT_FALSE(device_switch());

  // A save that succeeds switches the device, by name or back to the default.
  EXPECT_EQ(call(h->app, "set_input_device", R"({"name":"Headset"})"), "null");
  auto cmd = device_switch();
  ASSERT_TRUE(cmd && std::holds_alternative<audio::SetDevice>(*cmd));
  EXPECT_EQ(std::get<audio::SetDevice>(*cmd).name, std::optional<std::string>("Headset"));
  EXPECT_EQ(call(h->app, "set_input_device", R"({"name":null})"), "null");
  cmd = device_switch();
  ASSERT_TRUE(cmd && std::holds_alternative<audio::SetDevice>(*cmd));
  // Going back to the default is a command of its own, a SetDevice without a name, and not the
  // absence of a command.
  EXPECT_EQ(std::get<audio::SetDevice>(*cmd).name, std::nullopt);
  EXPECT_FALSE(device_switch());

  // With the audio thread gone the setter still succeeds.
  h->audio_rx = tindrelow::channel<audio::Cmd>().second;
  // Replacing audio_rx destroyed the old receiver, so the command has nowhere to go. The failed
  // send must not reach the answer, since the setting itself was saved.
  EXPECT_EQ(call(h->app, "set_input_device", R"({"name":"USB mic"})"), "null");
}

// Launch at login through the real XDG autostart entry of a temporary home: the desktop fakes
// with the shell's own autostart service in place of the fake one.
struct Autostart : Commands {
  std::optional<std::string> old_home, old_xdg;
  fs::path home = tmp / "home";
  // The file name is the id given to XdgAutostart in SetUp plus ".desktop"; the two have to be
  // changed together.
  fs::path entry = home / ".config" / "autostart" / "dev.tindrelow.test.desktop";
  // The space in the folder name is there to make the entry quote the path. No such program is
  // created.
  fs::path program = tmp / "Tindrelow Apps" / "tindrelow";
  // The app under test in place of h->app; h still lends its desktop fakes and the audio receiver.
  // As a member of the derived fixture it is destroyed before h.
  std::unique_ptr<lib::App> real;

  void SetUp() override {
    Commands::SetUp();
    if (const char* v = std::getenv("HOME")) old_home = v;
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) old_xdg = v;
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    // Has to come after the environment is changed: with XDG_CONFIG_HOME unset the folder is
    // .config under HOME. Asked earlier, it would lead to the autostart folder of the user running
    // the tests.
    auto config_home = shell::xdg_config_home();
    ASSERT_TRUE(config_home.ok());
    lib::Ports ports = h->desk.ports();
    // Swapped before the App is built, because the ports are moved into it. The empty list means
    // no arguments follow the program path.
    ports.autostart = std::make_shared<shell::XdgAutostart>(*config_home, "dev.tindrelow.test", "Tindrelow", program,
                                                           std::vector<std::string>{});
    real = std::make_unique<lib::App>(std::move(ports), *app_config::build_app_context(web_assets::embedded()));
  }
  // The environment belongs to the whole process, so later tests would otherwise see the temporary
  // home.
  void TearDown() override {
    if (old_home) ::setenv("HOME", old_home->c_str(), 1);
    if (old_xdg) ::setenv("XDG_CONFIG_HOME", old_xdg->c_str(), 1);
  }
  lib::App& app() { return *real; }
  // Does for the real app what start does for h->app. The receiver goes into h->audio_rx, which
  // device_switch reads, and the returned pointer shares the state with the app, so a test can
  // look at the record directly.
  std::shared_ptr<lib::AppState> register_state() {
    auto [tx, rx] = tindrelow::channel<audio::Cmd>();
    h->audio_rx = std::move(rx);
    auto state = std::make_shared<lib::AppState>(tx, data, std::make_shared<std::atomic<float>>(0.0f),
                                                 config::Settings{});
    app().manage(state);
    return state;
  }
};

TEST_F(Autostart, EntryAppearsAndDisappearsAndFailuresChangeNothing) {
  // Before the state exists nothing is touched.
  EXPECT_EQ(call(app(), "set_autostart", R"({"enabled":true})").rfind("ERR:state not managed", 0), 0u);
  EXPECT_FALSE(fs::exists(entry));
  auto state = register_state();

  EXPECT_EQ(call(app(), "set_autostart", R"({"enabled":true})"), "null");
  auto text = tindrelow::read_file(entry);
  ASSERT_TRUE(text.ok());
  // The absolute program path, quoted because of its space, is the whole command line.
  EXPECT_NE(text->find("\nExec=\"" + program.string() + "\"\n"), std::string::npos) << *text;
  EXPECT_TRUE(stored()["autostart"].get<bool>());
  EXPECT_EQ(call(app(), "set_autostart", R"({"enabled":"on"})").rfind(kInvalid, 0), 0u);

  // Switching off deletes the entry instead of marking it as disabled.
  EXPECT_EQ(call(app(), "set_autostart", R"({"enabled":false})"), "null");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(stored()["autostart"].get<bool>());

  // A file where the autostart folder belongs: enabling fails with the service's text and the
  // setting stays off, in memory and on disk.
  fs::remove_all(entry.parent_path());
  ASSERT_TRUE(tindrelow::write_file(entry.parent_path(), "not a folder").ok());
  const std::string refused = call(app(), "set_autostart", R"({"enabled":true})");
  EXPECT_EQ(refused.rfind("ERR:launch at login: ", 0), 0u) << refused;
  EXPECT_NE(refused.find("(os error "), std::string::npos) << refused;
  // The service is called before the record changes, so a failure leaves the setting as it was. A
  // failed save behaves differently and keeps the new value in memory.
  EXPECT_FALSE(state->settings.lock()->autostart);
  EXPECT_FALSE(stored()["autostart"].get<bool>());

  // An entry that cannot be removed (a folder in its place): disabling fails, autostart stays on.
  fs::remove(entry.parent_path());
  // With the obstructing file gone, enabling creates the autostart folder anew and needs no
  // restart.
  EXPECT_EQ(call(app(), "set_autostart", R"({"enabled":true})"), "null");
  fs::remove(entry);
  // The inner "x" keeps the folder from being empty; an empty one could be deleted like a file,
  // and disabling would then succeed.
  ASSERT_TRUE(tindrelow::create_dirs(entry / "x").ok());
  EXPECT_EQ(call(app(), "set_autostart", R"({"enabled":false})").rfind("ERR:launch at login: ", 0), 0u);
  EXPECT_TRUE(state->settings.lock()->autostart);
  EXPECT_TRUE(stored()["autostart"].get<bool>());
}

TEST_F(Commands, StateCommandsBeforeSetupAnswerStateNotManaged) {
  // All get the same argument, which is not what most of them need: set_auto_stop has no "secs"
  // here. That the answer is still about the state shows that the state is looked up before the
  // arguments are checked.
  for (const char* name : {"get_settings", "set_dictation_mode", "set_auto_stop", "set_autostart", "set_cleanup",
                           "set_ai_format", "set_ai_provider", "set_ollama_model", "set_dictionary", "set_snippets",
                           "set_app_styles", "set_custom_styles", "set_input_device", "save_bar_pos", "history_list",
                           "history_clear"}) {
    EXPECT_EQ(call(h->app, name, R"({"enabled":true})"),
              "ERR:state not managed for field `state` on command `" + std::string(name) +
                  "`. The application state must be registered with the shell before this command is used.");
  }
  EXPECT_FALSE(fs::exists(data));
  // set_autostart did get a valid argument, so only the missing state kept it from reaching the
  // desktop.
  EXPECT_TRUE(h->desk.take_log().empty()) << "launch at login was switched without a state";
  // These need no state.
  const Json styles = *tindrelow::parse_strict(call(h->app, "get_default_app_styles", R"({"x":1})"));
  ASSERT_EQ(styles.size(), 19u);
  EXPECT_EQ(compact(styles[0]), R"(["outlook","email"])");
  EXPECT_EQ(compact(styles[18]), R"(["jira","ticket"])");

  config::Settings s;
  s.groq_api_key = "gsk_secret";
  s.bar_x = 7;
  start(s);
  const std::string answer = call(h->app, "get_settings");
  EXPECT_EQ(answer, compact(config::settings_json(s)));
  // Searching the text also fixes the order of the members: the key stands between dictionary and
  // cloud_base_url. Unlike the file, this answer includes the key.
  EXPECT_NE(answer.find(R"("dictionary":[["tyndrelow","Tindrelow"]],"groq_api_key":"gsk_secret","cloud_base_url")"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(data)) << "reading the settings wrote something";
}

TEST_F(Commands, HistoryListsNewestFirstAndClears) {
  start();
  ASSERT_TRUE(tindrelow::create_dirs(data).ok());
  // Five lines, of which three count. The blank one and the one with a negative "at" are skipped
  // without an error; the order of members, a "\r\n" ending and a last line without a newline make
  // no difference.
  ASSERT_TRUE(tindrelow::write_file(data / "history.jsonl",
                                    "{\"at\":1,\"text\":\"Hello there\",\"app\":\"Mail\"}\r\n"
                                    "\n"
                                    "{\"text\":\"unrelated\",\"at\":2}\n"
                                    "{\"at\":-3,\"text\":\"hello broken\"}\n"
                                    "{\"at\":4,\"text\":\"SAY HELLO again\",\"app\":\"hello app\"}")
                  .ok());
  // The query is trimmed and case is ignored, so "  hELLo " finds entries 4 and 1. "hello broken"
  // would match too, but its line was not accepted.
  EXPECT_EQ(call(h->app, "history_list", R"({"query":"  hELLo "})"),
            R"([{"at":4,"text":"SAY HELLO again","app":"hello app"},{"at":1,"text":"Hello there","app":"Mail"}])");
  // An empty query matches every valid entry; one without "app" is answered with an empty text
  // there.
  EXPECT_EQ(call(h->app, "history_list", R"({"query":""})"),
            R"([{"at":4,"text":"SAY HELLO again","app":"hello app"},{"at":2,"text":"unrelated","app":""},)"
            R"({"at":1,"text":"Hello there","app":"Mail"}])");
  EXPECT_EQ(call(h->app, "history_list", R"({"query":"app"})"), "[]");  // only the text is searched
  EXPECT_EQ(call(h->app, "history_list", "{}"),
            "ERR:invalid args `query` for command `history_list`: command history_list missing required key query");

  EXPECT_EQ(call(h->app, "history_clear"), "null");
  EXPECT_FALSE(fs::exists(data / "history.jsonl"));
  EXPECT_EQ(call(h->app, "history_list", R"({"query":""})"), "[]");
  EXPECT_EQ(call(h->app, "history_clear"), "null");  // nothing to delete is fine

  // A folder in the file's place makes deleting fail, which has to be reported, while a missing
  // file counts as already cleared.
  ASSERT_TRUE(tindrelow::create_dirs(data / "history.jsonl" / "x").ok());
  EXPECT_EQ(call(h->app, "history_clear"), "ERR:Is a directory (os error 21)");
}

}  // namespace
