#pragma once
// A headless driver in the test's process, fed JSON lines, with what it printed kept as parsed
// lines and a few views on them: the state events as "state: detail", the diagnostics lines, the
// engine calls, the bar's events.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "headless/driver.hpp"

namespace pipeline_test {

using tindrelow::Json;
using Strings = std::vector<std::string>;

class Session {
 public:
  explicit Session(headless::Options options = energy_voice())
      : driver_(std::move(options), [this](const std::string& line) {
          auto j = tindrelow::parse_strict(line);
          std::lock_guard lock(mu_);
          lines_.push_back(j ? *j : Json{{"unparsed", line}});
        }) {}

  static headless::Options energy_voice() {
    headless::Options o;
    o.voice = "energy";
    return o;
  }

  // Feeds one line per op; a driver "error" line fails the test.
  void run(const std::vector<Json>& ops) {
    for (const auto& op : ops) {
      const size_t before = size();
      driver_.handle(tindrelow::to_compact(op));
      for (const auto& l : since(before)) {
        if (l.contains("error")) ADD_FAILURE() << "driver: " << l["error"] << " after " << op;
      }
    }
  }
  void step(const Json& op) { run(std::vector<Json>{op}); }

  size_t size() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  std::vector<Json> since(size_t from) {
    std::lock_guard lock(mu_);
    return std::vector<Json>(lines_.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines_.size())),
                             lines_.end());
  }
  std::vector<Json> lines() { return since(0); }
  // Forgets what was printed so far.
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  Strings states(size_t from = 0) {
    Strings out;
    for (const auto& l : since(from)) {
      if (l.value("event", "") == "tindrelow://state") {
        out.push_back(l["payload"]["state"].get<std::string>() + ": " + l["payload"]["detail"].get<std::string>());
      }
    }
    return out;
  }
  // Events of one name, payloads as compact JSON.
  Strings events(const std::string& name, size_t from = 0) {
    Strings out;
    for (const auto& l : since(from)) {
      if (l.value("event", "") == name) out.push_back(tindrelow::to_compact(l["payload"]));
    }
    return out;
  }
  Strings logs(size_t from = 0) {
    Strings out;
    for (const auto& l : since(from)) {
      if (l.contains("log")) out.push_back(l["log"].get<std::string>());
    }
    return out;
  }
  // Engine calls as "samples -> text" or "samples -> error: ...".
  Strings engine_calls(size_t from = 0) {
    Strings out;
    for (const auto& l : since(from)) {
      if (!l.contains("engine_call")) continue;
      const Json& c = l["engine_call"];
      out.push_back(std::to_string(c["samples"].get<size_t>()) + " -> " +
                    (c.contains("text") ? c["text"].get<std::string>() : "error: " + c["error"].get<std::string>()));
    }
    return out;
  }
  // Lines of one kind ("window", "warm", "chat", ...), as compact JSON of their value.
  Strings of(const std::string& key, size_t from = 0) {
    Strings out;
    for (const auto& l : since(from)) {
      if (l.contains(key)) out.push_back(l[key].is_string() ? l[key].get<std::string>() : tindrelow::to_compact(l[key]));
    }
    return out;
  }
  // The virtual time of the first line that satisfies the predicate, or -1.
  template <class P>
  int64_t time_of(P pred) {
    for (const auto& l : lines()) {
      if (pred(l)) return l.value("t", int64_t{-1});
    }
    return -1;
  }

  // The session flags, segments and last take, as the driver's "state" line reports them.
  Json state() {
    const size_t before = size();
    step(Json{{"op", "state"}});
    for (const auto& l : since(before)) {
      if (l.contains("state") && l["state"].is_object()) return l["state"];
    }
    return Json();
  }

  headless::Driver& driver() { return driver_; }

 private:
  std::mutex mu_;
  std::vector<Json> lines_;
  headless::Driver driver_;
};

// Ops, briefly.
inline Json op(const std::string& name, Json fields = Json::object()) {
  Json j{{"op", name}};
  for (auto it = fields.begin(); it != fields.end(); ++it) j[it.key()] = it.value();
  return j;
}
inline Json press(const std::string& key = "mute") { return op("press", {{"key", key}}); }
inline Json release(const std::string& key = "mute") { return op("release", {{"key", key}}); }
inline Json tap(const std::string& key = "mute") { return op("tap", {{"key", key}}); }
inline Json advance(int64_t ms) { return op("advance", {{"ms", ms}}); }
inline Json tone(double hz, double secs, bool now = false) {
  return op("audio", {{"tone", Json{{"hz", hz}, {"secs", secs}}}, {"now", now}});
}
inline Json silence(double secs, bool now = false) { return op("audio", {{"silence", secs}, {"now", now}}); }
inline Json samples(size_t n, float value, bool now = true) {
  return op("audio", {{"samples", n}, {"value", value}, {"now", now}});
}
inline Json settings(Json values) { return op("settings", {{"values", std::move(values)}}); }
inline Json wait_idle(int64_t ms = 30000) { return op("wait_idle", {{"timeout_ms", ms}}); }
inline Json call(const std::string& name, Json args = Json::object()) {
  return op("call", {{"name", name}, {"args", std::move(args)}});
}
// A scripted engine of the kind; tones of 300, 450 and 600 Hz are heard as alpha, beta, gamma.
inline Json engine(const std::string& kind, Json script = Json::array()) {
  return op("engine", {{"kind", kind},
                       {"script", std::move(script)},
                       {"words", Json{{"alpha", 300}, {"beta", 450}, {"gamma", 600}}}});
}

}  // namespace pipeline_test
