// The crossing from page calls to commands: selection by exact name, argument decoding by key and
// type with the exact error texts, the state lookup before any argument, and answers given once,
// now or later.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/channel.hpp"
#include "lib/app.hpp"
#include "lib/app_state.hpp"
#include "lib/dispatch.hpp"
#include "support/app_harness.hpp"

namespace {

using lib::Answer;
using lib::Call;
using lib::Context;
using lib::Needs;
using tindrelow::Json;

using Harness = testing_support::AppHarness;

// Answers a call synchronously and returns the answer (ok: JSON text; error: "ERR:" + text).
std::string call(const lib::Dispatcher& d, lib::App& app, const std::string& name, const std::string& args_json,
                 bool* handled = nullptr) {
  std::string out = testing_support::call(d, app, name, args_json, std::chrono::milliseconds(0));
  // The out-parameter goes by the text alone: "<not handled>" means that no command took the name,
  // while an "ERR:" answer still counts as handled.
  if (handled) *handled = out != "<not handled>";
  return out;
}

// Commands with the argument shapes of the program's table; each answers with what it received.
lib::Dispatcher shaped_table(std::vector<std::string>& ran) {
  // The handlers below keep a reference to ran, so the caller's vector must outlive the returned
  // dispatcher. The tests declare the vector before the table, which destroys it after the table.
  lib::Dispatcher d;
  d.add(lib::command<std::string>("set_hotkey", Needs::App, {"hotkey"}, [&](Context&, std::string h) {
    ran.push_back("set_hotkey " + h);
    return lib::CommandResult(Json(nullptr));
  }));
  d.add(lib::command<bool>("set_cleanup", Needs::State, {"enabled"}, [&](Context&, bool b) {
    ran.push_back("set_cleanup");
    return lib::CommandResult(Json(b));
  }));
  // The answer goes through f32_json because a float widened to double would show its rounding:
  // 0.1 would print as 0.10000000149011612 where the table test expects 0.1. A whole number keeps
  // its fraction, so 3 comes back as 3.0.
  d.add(lib::command<float>("set_auto_stop", Needs::State, {"secs"}, [&](Context&, float s) {
    ran.push_back("set_auto_stop");
    return lib::CommandResult(Json(tindrelow::f32_json(s)));
  }));
  // Keys pair with the parameter types by position and are decoded in that order. With a bad x and
  // a bad y, the caller therefore hears about x alone.
  d.add(lib::command<int32_t, int32_t>("save_bar_pos", Needs::State, {"x", "y"}, [&](Context&, int32_t x, int32_t y) {
    ran.push_back("save_bar_pos");
    return lib::CommandResult(Json::array({x, y}));
  }));
  // A missing key and an explicit null both arrive as an empty optional and are answered with
  // null, unlike a plain string argument, whose missing key is an error.
  d.add(lib::command<lib::OptionalString>("set_input_device", Needs::State, {"name"},
                                          [&](Context&, lib::OptionalString n) {
                                            ran.push_back("set_input_device");
                                            return lib::CommandResult(n ? Json(*n) : Json(nullptr));
                                          }));
  d.add(lib::command<lib::PairList>("set_dictionary", Needs::State, {"pairs"}, [&](Context&, lib::PairList p) {
    ran.push_back("set_dictionary");
    return lib::CommandResult(Json(p.size()));
  }));
  // The handler dereferences c.state without a check. It may do so because Needs::State has the
  // dispatcher refuse the call before the handler runs when no state is registered.
  d.add(lib::command("get_settings", Needs::State, {}, [&](Context& c) {
    ran.push_back("get_settings");
    return lib::CommandResult(config::settings_json(*c.state->settings.lock()));
  }));
  d.add(lib::command("bar_mute", Needs::App, {}, [&](Context&) {
    ran.push_back("bar_mute");
    return lib::CommandResult(Json(nullptr));
  }));
  // Fails on purpose for any mode, so a test can tell a handler's own error from a decoding error.
  // The text repeats the mode exactly, including a trailing space.
  d.add(lib::command<std::string>("set_dictation_mode", Needs::State, {"mode"}, [&](Context&, std::string m) {
    ran.push_back("set_dictation_mode");
    return lib::CommandResult(tindrelow::err("unknown dictation mode: " + m));
  }));
  return d;
}

// Runs one table of calls through the real decoder and compares complete answers, so a change to
// the wording of an error text fails here. State is registered first, since otherwise the
// Needs::State commands would be refused before their arguments were looked at.
TEST(Dispatch, DecodesArgumentsByKeyWithTheCrossingsTexts) {
  Harness h;
  h.register_state();
  std::vector<std::string> ran;
  auto d = shaped_table(ran);
  struct Case {
    const char* name;
    const char* args;
    const char* answer;
  };
  // The i32 rows separate two failures. A number written with a fraction is the wrong type, even
  // 10.0, which is whole. An integer that does not fit is the wrong value: 3000000000 is above
  // 2147483647. The two ends of the range, -2147483648 and 2147483647, must pass. Keys that a
  // command does not name, such as other for set_hotkey, are ignored.
  const Case cases[] = {
      {"set_hotkey", R"({})",
       "ERR:invalid args `hotkey` for command `set_hotkey`: command set_hotkey missing required key hotkey"},
      {"set_hotkey", R"({"hotkey":"Ctrl+H","other":1})", "null"},
      {"set_cleanup", R"({"enabled":"yes"})",
       "ERR:invalid args `enabled` for command `set_cleanup`: invalid type: string \"yes\", expected a boolean"},
      {"set_cleanup", R"({"enabled":true})", "true"},
      {"set_auto_stop", R"({"secs":3})", "3.0"},
      {"set_auto_stop", R"({"secs":0.1})", "0.1"},
      {"set_auto_stop", R"({"secs":"3"})",
       "ERR:invalid args `secs` for command `set_auto_stop`: invalid type: string \"3\", expected f32"},
      {"save_bar_pos", R"({"x":100,"y":-20})", "[100,-20]"},
      {"save_bar_pos", R"({"x":10.5,"y":"never read"})",
       "ERR:invalid args `x` for command `save_bar_pos`: invalid type: floating point `10.5`, expected i32"},
      {"save_bar_pos", R"({"x":10.0,"y":3})",
       "ERR:invalid args `x` for command `save_bar_pos`: invalid type: floating point `10.0`, expected i32"},
      {"save_bar_pos", R"({"x":3000000000,"y":0})",
       "ERR:invalid args `x` for command `save_bar_pos`: invalid value: integer `3000000000`, expected i32"},
      {"save_bar_pos", R"({"x":-2147483648,"y":2147483647})", "[-2147483648,2147483647]"},
      {"save_bar_pos", R"({"x":1})",
       "ERR:invalid args `y` for command `save_bar_pos`: command save_bar_pos missing required key y"},
      {"set_input_device", R"({})", "null"},
      {"set_input_device", R"({"name":null})", "null"},
      {"set_input_device", R"({"name":"USB mic"})", "\"USB mic\""},
      {"set_input_device", R"({"name":5})",
       "ERR:invalid args `name` for command `set_input_device`: invalid type: integer `5`, expected a string or null"},
      {"set_dictionary", R"({"pairs":[["a","b"],["c","d"]]})", "2"},
      {"set_dictionary", R"({"pairs":[["a","b"],["c","d","e"]]})",
       "ERR:invalid args `pairs` for command `set_dictionary`: invalid length 3, expected a pair of two strings"},
      {"set_dictionary", R"({"pairs":[["a",1]]})",
       "ERR:invalid args `pairs` for command `set_dictionary`: invalid type: integer `1`, expected a string"},
      {"bar_mute", R"({"x":1})", "null"},
      // An argument value that is not an object has no members.
      {"set_hotkey", R"("Ctrl+H")",
       "ERR:invalid args `hotkey` for command `set_hotkey`: command set_hotkey missing required key hotkey"},
      // A command's own failure passes through unchanged.
      {"set_dictation_mode", R"({"mode":"Toggle "})", "ERR:unknown dictation mode: Toggle "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    // Emptied for each case so that the check below speaks of one call. An answer starting
    // "ERR:invalid args" must leave the record empty, while set_dictation_mode's own error must
    // leave an entry, because its handler did run.
    ran.clear();
    EXPECT_EQ(call(d, h.app, c.name, c.args), c.answer);
    // Nothing of a command runs when its arguments fail.
    EXPECT_EQ(ran.empty(), std::string(c.answer).rfind("ERR:invalid args", 0) == 0);
  }
}

// The names are near misses of real ones: another case, a trailing space, a missing last letter,
// the empty name, and a real name with more text after it. A lookup that trimmed, folded case or
// matched prefixes would accept one of them.
TEST(Dispatch, SelectsByExactNameOnly) {
  Harness h;
  h.register_state();
  std::vector<std::string> ran;
  auto d = shaped_table(ran);
  for (const char* name : {"Bar_mute", "bar_mute ", "bar_mut", "", "x", "set_hotkey_and_a_very_long_name"}) {
    // Starts as true so that the false expected below must have been written by the call.
    bool handled = true;
    EXPECT_EQ(call(d, h.app, name, "{}", &handled), "<not handled>") << name;
    EXPECT_FALSE(handled) << name;
  }
  EXPECT_TRUE(ran.empty());
  // The two spaces are right: one belongs to the requested name, which is quoted untrimmed, and
  // the other to the sentence.
  EXPECT_EQ(lib::not_found_text("bar_mute "), "Command bar_mute  not found");
}

// The harness starts without state here, unlike in the tests above, so the first half sees the
// refusals and the second half the same table after registration.
TEST(Dispatch, StateIsLookedUpBeforeAnyArgument) {
  Harness h;
  std::vector<std::string> ran;
  auto d = shaped_table(ran);
  // Only the beginning of the refusal is compared, by rfind at position 0, which leaves the rest
  // of the text free to change.
  const std::string refused = call(d, h.app, "get_settings", "{}");
  EXPECT_EQ(refused.rfind("ERR:state not managed for field `state` on command `get_settings`", 0), 0u) << refused;
  // Even a call with broken arguments gets the state text first.
  EXPECT_EQ(call(d, h.app, "set_cleanup", R"({"enabled":"yes"})").rfind("ERR:state not managed", 0), 0u);
  EXPECT_TRUE(ran.empty());

  // Neither the table nor the app is rebuilt, so the success below shows that state is looked up
  // at each call and not when the commands are added.
  h.register_state();
  const std::string settings = call(d, h.app, "get_settings", "{}");
  EXPECT_EQ(settings.rfind("{\"hotkey\":\"Ctrl+Shift+H\",\"mute_hotkey\":\"Ctrl+H\"", 0), 0u) << settings;
}

TEST(Dispatch, ByteBodyIsRefusedPerKey) {
  Harness h;
  h.register_state();
  std::vector<std::string> ran;
  auto d = shaped_table(ran);
  std::string out;
  // Built by hand because the call helper takes its arguments as JSON text, while this case needs
  // a body of raw bytes. The responder writes to a local by reference, which works because the
  // refusal is delivered before dispatch returns.
  Call c;
  c.name = "set_hotkey";
  c.body = lib::Bytes{1, 2, 3};
  c.responder = lib::Responder([&](Answer a) { out = a.error; });
  // The result is true although the call fails: it reports that the name was found, and the
  // failure itself travels through the responder.
  ASSERT_TRUE(d.dispatch(h.app, std::move(c)));
  EXPECT_EQ(out,
            "invalid args `hotkey` for command `set_hotkey`: command set_hotkey expected a value for key hotkey but "
            "the IPC call used a bytes payload");
  EXPECT_TRUE(ran.empty());
}

TEST(Dispatch, AnswersLaterAndOnlyOnce) {
  Harness h;
  // Both commands wait for the test's go before they answer, so an answer that arrives before
  // dispatch returned would mean the calling thread was held.
  auto [go_tx, go_rx] = tindrelow::channel<int>();
  // Shared because two handlers and a detached thread wait on the same receiver. Each holds its
  // own copy of the pointer, so the receiver lives until the last of them has finished with it.
  auto go = std::make_shared<tindrelow::Receiver<int>>(std::move(go_rx));
  lib::Dispatcher d;
  // A command that answers from a thread of its own, as a slow probe would.
  d.add(lib::async_command<int32_t>("slow_probe", Needs::Nothing, {"ms"},
                                    [go](Context&, int32_t, lib::Responder r) {
                                      // The thread takes copies of go and r, because the handler's
                                      // own parameters are gone once it returns. Its second answer
                                      // must be dropped, which the last check of this test looks
                                      // for.
                                      std::thread([go, r] {
                                        go->recv();
                                        r.ok(Json("late"));
                                        r.error("second answer is ignored");
                                      }).detach();
                                    }));
  // A command whose whole call moves onto a task of its own.
  lib::CommandDef detached = lib::command("download_model", Needs::Nothing, {}, [go](Context&) {
    go->recv();
    return lib::CommandResult(Json("downloaded"));
  });
  // Has to be set before the definition is added. The handler blocks on go, and go is sent only
  // after the dispatch loop, so running it on the calling thread would hang the test.
  detached.detached = true;
  d.add(detached);

  auto [tx, rx] = tindrelow::channel<Answer>();
  for (const char* name : {"slow_probe", "download_model"}) {
    Call c;
    c.name = name;
    // Both commands get the same body. The slow_probe command needs ms to decode but ignores its
    // value, and download_model takes no arguments, so the key is passed over.
    c.body = Json::object({{"ms", 30}});
    // The init capture is needed because tx is a structured binding, which a lambda cannot capture
    // by plain name before C++20. Each responder gets its own copy of the sender.
    c.responder = lib::Responder([tx = tx](Answer a) { tx.send(std::move(a)); });
    ASSERT_TRUE(d.dispatch(h.app, std::move(c)));
  }
  EXPECT_FALSE(rx.try_recv()) << "answered before dispatch returned";
  // One message for each waiting command; which command takes which number does not matter. With a
  // single message, one command would stay blocked and the loop below would run into its timeout.
  go_tx.send(1);
  go_tx.send(2);
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    // The long limit matters only when something is broken, as the wait ends with the arrival of
    // an answer. A timeout gives an empty value, so it is asserted before the answer is read.
    auto a = rx.recv_timeout(std::chrono::seconds(10));
    ASSERT_TRUE(a && a->ok);
    got.push_back(a->json);
  }
  // The two commands finish on different threads in no fixed order, so the answers are sorted
  // before they are compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"\"downloaded\"", "\"late\""}));
  // Waits briefly for a third answer, which could only be the ignored error from slow_probe.
  EXPECT_FALSE(rx.recv_timeout(std::chrono::milliseconds(50)));
}

// Uses the program's own table and registers no state, so it also shows that these commands work
// before start-up has finished.
TEST(Dispatch, ProgramTableServesTheWindowCommands) {
  Harness h;
  const auto& t = lib::command_table();
  EXPECT_EQ(call(t, h.app, "permission_status", "{}"),
            R"({"accessibility":"granted","microphone":"granted","relevant":true})");
  EXPECT_EQ(call(t, h.app, "open_guide", "{}"), "null");
  EXPECT_EQ(call(t, h.app, "open_privacy_settings", R"({"pane":"Microphone"})"), "null");
  EXPECT_EQ(call(t, h.app, "open_privacy_settings", "{}"),
            "ERR:invalid args `pane` for command `open_privacy_settings`: command open_privacy_settings missing "
            "required key pane");
  bool handled = true;
  call(t, h.app, "no_such_command", "{}", &handled);
  EXPECT_FALSE(handled);
}

}  // namespace
