/*
 * Carries a page call to its command and the answer back. Dispatcher::dispatch finds the row by
 * name and run_def, on the calling thread or a detached one, fetches the state if the row needs it
 * and runs the handler. The handler's arguments go through the decoders here, whose messages are
 * wrapped with the command and key by the text functions. The answer leaves through a Responder,
 * whose copies share one locked state so that the first answer wins.
 */
#include "lib/dispatch.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include "lib/app.hpp"
#include "lib/app_state.hpp"

namespace lib {

using tindrelow::err;
using tindrelow::Json;
using tindrelow::Result;

// --- responder ------------------------------------------------------------------------------

Responder::Responder(Sink sink) : s_(std::make_shared<State>()) { s_->sink = std::move(sink); }

// Marks the call as answered and takes the sink out under the lock, then calls it after the lock
// is released. A sink that asks answered() would otherwise block on the same mutex, and a slow one
// would hold up other threads.
void Responder::send(Answer a) const {
  // A default-constructed responder has no shared state, so its answers are dropped.
  if (!s_) return;
  Sink sink;
  {
    std::lock_guard g(s_->mu);
    if (s_->done) return;
    s_->done = true;
    sink = std::move(s_->sink);
  }
  if (sink) sink(std::move(a));
}

void Responder::ok(const Json& value) const { send(Answer{true, tindrelow::to_compact(value), {}}); }
void Responder::ok_json(std::string json_text) const { send(Answer{true, std::move(json_text), {}}); }
void Responder::error(std::string message) const { send(Answer{false, {}, std::move(message)}); }

bool Responder::answered() const {
  if (!s_) return false;
  std::lock_guard g(s_->mu);
  return s_->done;
}

// --- texts of the crossing ------------------------------------------------------------------

namespace {

// Shared opening of the argument errors, so that they name the key and the command in the same
// form.
std::string prefix(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
}

// How the reader names a JSON value it found.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + tindrelow::format_f64(v.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + tindrelow::quote(v.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// For the number 5 where text is wanted this gives: invalid type: integer `5`, expected a string.
std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

}  // namespace

std::string missing_key_text(std::string_view command, std::string_view key) {
  return prefix(command, key) + "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string type_error_text(std::string_view command, std::string_view key, std::string_view reader_message) {
  return prefix(command, key) + std::string(reader_message);
}

std::string byte_body_text(std::string_view command, std::string_view key) {
  return prefix(command, key) + "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

std::string state_missing_text(std::string_view command) {
  return "state not managed for field `state` on command `" + std::string(command) +
         "`. The application state must be registered with the shell before this command is used.";
}

std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

// --- decoders -------------------------------------------------------------------------------

Result<std::string> decode_string(const Json& v) {
  if (!v.is_string()) return err(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool> decode_bool(const Json& v) {
  if (!v.is_boolean()) return err(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<float> decode_number(const Json& v) {
  if (!v.is_number()) return err(invalid_type(v, "f32"));
  // Rounded to the nearest float, which beyond the float range is an infinity; spelled out
  // because converting such a double directly is undefined.
  const double d = v.get<double>();
  // The sign is taken apart so that the range tests below work on the magnitude and serve both
  // ends.
  const float sign = std::signbit(d) ? -1.0f : 1.0f;
  // The bound lies halfway between the largest float, 0x1.fffffep127, and 2^128. For example 1e39
  // becomes infinity and -1e39 minus infinity.
  if (std::fabs(d) >= 0x1.ffffffp127) return sign * std::numeric_limits<float>::infinity();  // halfway rounds up
  // What lies above the largest float but below the halfway point rounds back down to the largest
  // float.
  if (std::fabs(d) > std::numeric_limits<float>::max()) return sign * std::numeric_limits<float>::max();
  return static_cast<float>(d);
}

Result<int32_t> decode_integer(const Json& v) {
  // Only a number written without fraction or exponent is an integer, even 10.0 is not.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    // Compared as unsigned before the cast, so 2147483647 passes and 2147483648 is an error
    // instead of wrapping to a negative number.
    if (u > static_cast<uint64_t>(INT32_MAX)) return err("invalid value: integer `" + std::to_string(u) + "`, expected i32");
    return static_cast<int32_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    // Reached by integers the JSON library holds as signed, such as negative ones; -2147483648 is
    // the lowest accepted.
    if (i < INT32_MIN || i > INT32_MAX) return err("invalid value: integer `" + std::to_string(i) + "`, expected i32");
    return static_cast<int32_t>(i);
  }
  return err(invalid_type(v, "i32"));
}

Result<OptionalString> decode_optional_string(const Json& v) {
  // An explicit null gives the same empty value as an absent key does in detail::argument.
  if (v.is_null()) return OptionalString{};
  if (!v.is_string()) return err(invalid_type(v, "a string or null"));
  return OptionalString{v.get<std::string>()};
}

Result<PairList> decode_pair_list(const Json& v) {
  if (!v.is_array()) return err(invalid_type(v, "a sequence of pairs"));
  PairList out;
  out.reserve(v.size());
  for (const auto& el : v) {
    // The first bad element ends the decoding with its own message, so a list is taken whole or
    // not at all.
    if (!el.is_array()) return err(invalid_type(el, "a pair of two strings"));
    if (el.size() != 2) return err("invalid length " + std::to_string(el.size()) + ", expected a pair of two strings");
    if (!el[0].is_string()) return err(invalid_type(el[0], "a string"));
    if (!el[1].is_string()) return err(invalid_type(el[1], "a string"));
    out.emplace_back(el[0].get<std::string>(), el[1].get<std::string>());
  }
  return out;
}

// --- dispatcher -----------------------------------------------------------------------------

void Dispatcher::add(CommandDef def) {
  // The shortest and longest name let find turn down most foreign names early. In an empty table
  // the minimum is SIZE_MAX and the maximum 0, so no name passes that test.
  min_len_ = std::min(min_len_, def.name.size());
  max_len_ = std::max(max_len_, def.name.size());
  for (auto& d : defs_) {
    if (d.name == def.name) {
      // A second row of the same name takes the place of the first, which keeps names unique and
      // the scan in find unambiguous.
      d = std::move(def);
      return;
    }
  }
  // Growing the vector can move the rows, and dispatch hands row pointers to threads, so adding
  // has to be finished before calls are dispatched.
  defs_.push_back(std::move(def));
}

const CommandDef* Dispatcher::find(std::string_view name) const {
  // A name of a length no command has is unknown without comparing.
  if (name.size() < min_len_ || name.size() > max_len_) return nullptr;
  for (const auto& d : defs_) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

bool Dispatcher::has(std::string_view name) const { return find(name) != nullptr; }

namespace {

// Runs one call to the point where its handler returns; the answer may come later through a copy
// of the responder.
void run_def(const CommandDef& def, App& app, const Call& call) {
  std::shared_ptr<AppState> state;
  if (def.needs == Needs::State) {
    // Looked up before any argument is read.
    state = app.state();
    if (!state) {
      call.responder.error(state_missing_text(call.name));
      return;
    }
  }
  // The context refers to the call's name and window instead of copying them, so a handler that
  // goes on after it returns must copy what it needs from them.
  Context ctx{app, std::move(state), call.name, call.window};
  def.run(ctx, call, call.responder);
}

}  // namespace

bool Dispatcher::dispatch(App& app, Call call) const {
  const CommandDef* def = find(call.name);
  // The call is left unanswered here, because the shell may know the name.
  if (!def) return false;
  if (def->detached) {
    // The call moves into the thread, which keeps its strings alive while the handler runs. The
    // row and the application are held by address and have to outlive the thread.
    std::thread([def, &app, call = std::move(call)]() { run_def(*def, app, call); }).detach();
    return true;
  }
  run_def(*def, app, call);
  return true;
}

}  // namespace lib
