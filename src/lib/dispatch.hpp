#pragma once
// The crossing from the pages to the program's own commands: a page call (name, JSON arguments
// or a raw byte body, the calling window, a responder) is matched by exact name against the
// command table, its arguments are decoded by key with the types of the command's row, and the
// command's result or error text goes back through the responder exactly once.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "config/settings.hpp"

namespace lib {

class App;
struct AppState;

// One answer: the JSON text of the success value, or the error message.
struct Answer {
  bool ok = false;
  std::string json;   // success: the value as JSON text
  std::string error;  // failure: the message (the page receives it as a string)
};

// Answers a call exactly once; later answers are ignored. Copies share the same call. May be
// used from any thread; the shell's implementation carries the answer to the page.
class Responder {
 public:
  using Sink = std::function<void(Answer)>;
  Responder() = default;
  explicit Responder(Sink sink);

  void ok(const tindrelow::Json& value) const;
  void ok_json(std::string json_text) const;
  void error(std::string message) const;
  // True once an answer went out.
  bool answered() const;

 private:
  struct State {
    std::mutex mu;
    Sink sink;
    bool done = false;
  };
  void send(Answer a) const;
  std::shared_ptr<State> s_;
};

using Bytes = std::vector<uint8_t>;

struct Call {
  std::string name;
  std::variant<tindrelow::Json, Bytes> body = tindrelow::Json::object();
  std::string window;  // label of the calling window
  Responder responder;
};

// What a command needs besides its JSON arguments.
enum class Needs { Nothing, State, App };

// Argument types of the crossing, by the C++ type a handler receives.
using OptionalString = std::optional<std::string>;
using PairList = config::PairList;

// The error texts of the crossing.
std::string missing_key_text(std::string_view command, std::string_view key);
std::string type_error_text(std::string_view command, std::string_view key, std::string_view reader_message);
std::string byte_body_text(std::string_view command, std::string_view key);
std::string state_missing_text(std::string_view command);
std::string not_found_text(std::string_view command);

// Decoders: the JSON reader's message when the value does not fit (member present).
tindrelow::Result<std::string> decode_string(const tindrelow::Json& v);
tindrelow::Result<bool> decode_bool(const tindrelow::Json& v);
tindrelow::Result<float> decode_number(const tindrelow::Json& v);
tindrelow::Result<int32_t> decode_integer(const tindrelow::Json& v);
tindrelow::Result<OptionalString> decode_optional_string(const tindrelow::Json& v);
tindrelow::Result<PairList> decode_pair_list(const tindrelow::Json& v);

// What a running command sees.
struct Context {
  App& app;
  // Set for commands that need the state. Commands that take the application handle reach the
  // state through it and answer state_missing_text() themselves when it is not registered yet.
  std::shared_ptr<AppState> state;
  const std::string& command;
  const std::string& window;
};

// A command's result: a JSON value (null for none) or its error text.
using CommandResult = tindrelow::Result<tindrelow::Json>;

struct CommandDef {
  std::string name;
  Needs needs = Needs::Nothing;
  // Runs with the decoded arguments on the calling thread and answers through the responder,
  // now or later (a command may hand the responder to a thread of its own).
  std::function<void(Context&, const Call&, Responder)> run;
  // The whole call is moved onto a detached task and answered when it ends; nothing is decoded
  // on the calling thread.
  bool detached = false;
};

class Dispatcher {
 public:
  void add(CommandDef def);
  // True when the name is one of the table's; the call is then answered (now, or later for
  // commands that answer asynchronously). False leaves the call to the shell.
  bool dispatch(App& app, Call call) const;
  bool has(std::string_view name) const;
  size_t size() const { return defs_.size(); }

 private:
  const CommandDef* find(std::string_view name) const;
  std::vector<CommandDef> defs_;
  size_t min_len_ = SIZE_MAX, max_len_ = 0;
};

namespace detail {

template <class T>
tindrelow::Result<T> decode_as(const tindrelow::Json& v);
template <>
inline tindrelow::Result<std::string> decode_as<std::string>(const tindrelow::Json& v) { return decode_string(v); }
template <>
inline tindrelow::Result<bool> decode_as<bool>(const tindrelow::Json& v) { return decode_bool(v); }
template <>
inline tindrelow::Result<float> decode_as<float>(const tindrelow::Json& v) { return decode_number(v); }
template <>
inline tindrelow::Result<int32_t> decode_as<int32_t>(const tindrelow::Json& v) { return decode_integer(v); }
template <>
inline tindrelow::Result<OptionalString> decode_as<OptionalString>(const tindrelow::Json& v) {
  return decode_optional_string(v);
}
template <>
inline tindrelow::Result<PairList> decode_as<PairList>(const tindrelow::Json& v) { return decode_pair_list(v); }

// One argument by key, with the crossing's rules for an absent key and a byte body.
template <class T>
tindrelow::Result<T> argument(const Call& call, std::string_view key) {
  if (std::holds_alternative<Bytes>(call.body)) return tindrelow::err(byte_body_text(call.name, key));
  const auto& args = std::get<tindrelow::Json>(call.body);
  const tindrelow::Json* member = nullptr;
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    if (it != args.end()) member = &*it;
  }
  if (!member) {
    if constexpr (std::is_same_v<T, OptionalString>) {
      return OptionalString{};
    } else {
      return tindrelow::err(missing_key_text(call.name, key));
    }
  }
  auto r = decode_as<T>(*member);
  if (!r) return tindrelow::err(type_error_text(call.name, key, r.error()));
  return r;
}

// Decodes the arguments left to right; the first failure answers and stops.
template <class... A, size_t... I>
std::optional<std::tuple<A...>> arguments(const Call& call, const std::array<const char*, sizeof...(A)>& keys,
                                          const Responder& responder, std::index_sequence<I...>) {
  std::tuple<std::optional<A>...> got;
  bool failed = false;
  auto one = [&](auto& slot, const char* key) {
    if (failed) return;
    using T = typename std::remove_reference_t<decltype(slot)>::value_type;
    auto r = argument<T>(call, key);
    if (!r) {
      failed = true;
      responder.error(r.error());
      return;
    }
    slot = std::move(*r);
  };
  (one(std::get<I>(got), keys[I]), ...);
  (void)one;
  if (failed) return std::nullopt;
  return std::tuple<A...>(std::move(*std::get<I>(got))...);
}

inline void answer(const Responder& responder, CommandResult result) {
  if (result.ok()) {
    responder.ok(*result);
  } else {
    responder.error(result.error());
  }
}

}  // namespace detail

// A command that runs to completion on the calling thread: f(Context&, A...) -> CommandResult,
// its JSON arguments named by `keys` in the order of A.
template <class... A, class F>
CommandDef command(std::string name, Needs needs, std::array<const char*, sizeof...(A)> keys, F f) {
  CommandDef def;
  def.name = std::move(name);
  def.needs = needs;
  def.run = [keys, f = std::move(f)](Context& ctx, const Call& call, Responder responder) {
    auto args = detail::arguments<A...>(call, keys, responder, std::index_sequence_for<A...>{});
    if (!args) return;
    detail::answer(responder, std::apply([&](auto&&... a) { return f(ctx, std::move(a)...); }, std::move(*args)));
  };
  return def;
}

// A command that answers later: f(Context&, A..., Responder).
template <class... A, class F>
CommandDef async_command(std::string name, Needs needs, std::array<const char*, sizeof...(A)> keys, F f) {
  CommandDef def;
  def.name = std::move(name);
  def.needs = needs;
  def.run = [keys, f = std::move(f)](Context& ctx, const Call& call, Responder responder) {
    auto args = detail::arguments<A...>(call, keys, responder, std::index_sequence_for<A...>{});
    if (!args) return;
    std::apply([&](auto&&... a) { f(ctx, std::move(a)..., responder); }, std::move(*args));
  };
  return def;
}

// The program's command table and the one handler the shell hands every own command.
const Dispatcher& command_table();
bool dispatch_command(App& app, Call call);

}  // namespace lib
