/*
 * Serves the commands a page sends under names such as "plugin:window|title". handle_builtin first
 * has the grants checked for the command, window and context, then splits the name and passes the
 * call to the handler of its module. The handlers read their arguments from the call's JSON body,
 * act through BuiltinHost and answer through the call's responder, with a value or an error text.
 * They do not repeat the grant check, so they must be reached only through handle_builtin.
 */
#include "shell/builtins.hpp"

#include "shell/grants.hpp"

namespace shell {

using tindrelow::err;
using tindrelow::Json;

namespace {

Json position_json(lib::Position p) {
  Json j = Json::object();
  j["x"] = p.x;
  j["y"] = p.y;
  return j;
}

Json size_json(lib::Size s) {
  Json j = Json::object();
  j["width"] = s.width;
  j["height"] = s.height;
  return j;
}

Json monitor_json(const lib::Monitor& m) {
  Json j = Json::object();
  j["name"] = nullptr;
  j["position"] = position_json(m.position);
  j["size"] = size_json(m.size);
  j["scaleFactor"] = m.scale_factor;
  return j;
}

template <class T, class F>
void answer_with(const lib::Responder& r, tindrelow::Result<T> v, F to_json) {
  // Turns a Result into the page's answer: to_json sees only a successful value, and an error's
  // text goes out unchanged.
  if (v.ok()) {
    r.ok(to_json(*v));
  } else {
    r.error(v.error());
  }
}

// The window a window command is about: the "label" argument, else the calling window.
std::string target_window(const lib::Call& call) {
  // A label that is missing or not a string is no error; the command then falls back to the
  // calling window.
  if (const auto* args = std::get_if<Json>(&call.body); args && args->is_object()) {
    if (auto it = args->find("label"); it != args->end() && it->is_string()) return it->get<std::string>();
  }
  return call.window;
}

void window_command(BuiltinHost& host, const std::string& cmd, const lib::Call& call) {
  auto& w = host.windows();
  const lib::Responder& r = call.responder;
  const std::string label = target_window(call);
  auto boolean = [](bool b) { return Json(b); };
  if (cmd == "start_dragging") {
    auto st = w.start_dragging(call.window);  // a page drags only its own window
    if (st) {
      r.ok(Json(nullptr));
    } else {
      r.error(st.error());
    }
  } else if (cmd == "is_visible") {
    answer_with(r, w.is_visible(label), boolean);
  } else if (cmd == "is_minimized") {
    answer_with(r, w.is_minimized(label), boolean);
  } else if (cmd == "is_maximized") {
    answer_with(r, w.is_maximized(label), boolean);
  } else if (cmd == "is_focused") {
    answer_with(r, w.is_focused(label), boolean);
  } else if (cmd == "outer_position") {
    answer_with(r, w.outer_position(label), position_json);
  } else if (cmd == "inner_position") {
    answer_with(r, w.inner_position(label), position_json);
  } else if (cmd == "outer_size") {
    answer_with(r, w.outer_size(label), size_json);
  } else if (cmd == "inner_size") {
    answer_with(r, w.inner_size(label), size_json);
  } else if (cmd == "scale_factor") {
    answer_with(r, w.scale_factor(label), [](double f) { return Json(f); });
  } else if (cmd == "title") {
    answer_with(r, w.title(label), [](const std::string& t) { return Json(t); });
  } else if (cmd == "get_all_windows") {
    r.ok(Json(w.labels()));
  } else if (cmd == "primary_monitor") {
    // Having no primary monitor is a successful answer of null, distinct from a failed query.
    answer_with(r, w.primary_monitor(),
                [](const std::optional<lib::Monitor>& m) { return m ? monitor_json(*m) : Json(nullptr); });
  } else if (cmd == "available_monitors") {
    answer_with(r, w.available_monitors(), [](const std::vector<lib::Monitor>& ms) {
      Json a = Json::array();
      for (const auto& m : ms) a.push_back(monitor_json(m));
      return a;
    });
  } else {
    // Unknown commands still get an answer, so the page's call does not stay pending.
    r.error("plugin:window|" + cmd + " is not offered by this shell");
  }
}

void event_command(BuiltinHost& host, const std::string& cmd, const lib::Call& call) {
  const lib::Responder& r = call.responder;
  if (cmd == "listen" || cmd == "unlisten") {
    auto event = lib::detail::argument<std::string>(call, "event");
    if (!event) return r.error(event.error());
    // The same number under two names: listen takes the page's handler id and answers with it, and
    // unlisten expects it back as eventId.
    const char* id_key = cmd == "listen" ? "handler" : "eventId";
    auto id = lib::detail::argument<int32_t>(call, id_key);
    if (!id) return r.error(id.error());
    // Must come before the casts below: -1 would turn into 18446744073709551615 as an unsigned id.
    if (*id < 0) return r.error("invalid listener id");
    if (cmd == "listen") {
      // Answer first: the page's listener is in place, and what was sent before it listened
      // follows the answer.
      r.ok(Json(*id));
      host.listen(call.window, *event, static_cast<uint64_t>(*id));
    } else {
      host.unlisten(call.window, *event, static_cast<uint64_t>(*id));
      r.ok(Json(nullptr));
    }
    return;
  }
  if (cmd == "emit" || cmd == "emit_to") {
    // Stays empty for a plain emit; emit_to fails without a target.
    std::optional<std::string> target;
    if (cmd == "emit_to") {
      auto t = lib::detail::argument<std::string>(call, "target");
      if (!t) return r.error(t.error());
      target = *t;
    }
    auto event = lib::detail::argument<std::string>(call, "event");
    if (!event) return r.error(event.error());
    // An event sent without a payload carries null, and the host receives the payload as compact
    // JSON text.
    Json payload = nullptr;
    if (const auto* args = std::get_if<Json>(&call.body); args && args->is_object()) {
      if (auto it = args->find("payload"); it != args->end()) payload = *it;
    }
    host.emit(target, *event, tindrelow::to_compact(payload));
    return r.ok(Json(nullptr));
  }
  r.error("plugin:event|" + cmd + " is not offered by this shell");
}

void app_command(BuiltinHost& host, const std::string& cmd, const lib::Call& call) {
  const auto& ctx = host.context();
  const lib::Responder& r = call.responder;
  // Everything here is answered from the context or with a constant, so no command of this module
  // changes anything.
  if (cmd == "version" || cmd == "shell_version") return r.ok(Json(ctx.version));
  if (cmd == "name") return r.ok(Json(ctx.product_name));
  if (cmd == "identifier") return r.ok(Json(ctx.identifier));
  if (cmd == "supports_multiple_windows") return r.ok(Json(true));
  if (cmd == "bundle_type") return r.ok(Json(nullptr));
  r.error("plugin:app|" + cmd + " is not offered by this shell");
}

void opener_command(BuiltinHost& host, const std::string& cmd, const lib::Call& call) {
  const lib::Responder& r = call.responder;
  if (cmd != "open_url") return r.error("plugin:opener|" + cmd + " is not offered by this shell");
  auto url = lib::detail::argument<std::string>(call, "url");
  if (!url) return r.error(url.error());
  auto with = lib::detail::argument<lib::OptionalString>(call, "with");
  if (!with) return r.error(with.error());
  // The grants are asked about this very address before the host is told to open it; a refused one
  // never reaches host.open_url.
  if (auto st = check_open_url(host.context().grants, *url, *with); !st) return r.error(st.error());
  if (auto st = host.open_url(*url); !st) return r.error(st.error());
  r.ok(Json(nullptr));
}

void process_command(BuiltinHost& host, const std::string& cmd, const lib::Call& call) {
  const lib::Responder& r = call.responder;
  if (cmd == "exit") {
    // Without a code the exit status is 0. A code that is present but cannot be read as a 32-bit
    // integer is refused, and the program keeps running.
    int32_t code = 0;
    if (const auto* args = std::get_if<Json>(&call.body); args && args->is_object() && args->contains("code")) {
      auto c = lib::detail::argument<int32_t>(call, "code");
      if (!c) return r.error(c.error());
      code = *c;
    }
    // Answered before exiting, since afterwards there may be no one left to answer.
    r.ok(Json(nullptr));
    host.exit(code);
    return;
  }
  if (cmd == "restart") {
    // Here the answer waits for the outcome, so that a restart that could not be started is
    // reported to the page.
    auto st = host.restart();
    if (!st) return r.error(st.error());
    return r.ok(Json(nullptr));
  }
  r.error("plugin:process|" + cmd + " is not offered by this shell");
}

}  // namespace

// The prefix is seven characters long; a shorter command compares unequal without failing.
bool is_builtin(std::string_view command) { return command.substr(0, 7) == "plugin:"; }

void handle_builtin(BuiltinHost& host, const lib::Call& call, app_config::ExecutionContext context) {
  // The name must begin with "plugin:", as is_builtin tests: the prefix is cut off below without
  // another look, and a name shorter than seven characters would throw there.
  const lib::Responder& r = call.responder;
  if (auto gate = check_builtin(host.context().grants, call.name, call.window, context); !gate) {
    return r.error(gate.error());
  }
  // "plugin:" MODULE "|" COMMAND
  const std::string_view rest = std::string_view(call.name).substr(7);
  // "plugin:window|title" leaves "window|title", with the bar at 6, module "window" and command
  // "title". Without a bar the whole rest is the module and the command is empty, which the
  // handlers refuse as unknown.
  const size_t bar = rest.find('|');
  const std::string module(rest.substr(0, bar));
  const std::string cmd(bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1));
  if (module == "window") return window_command(host, cmd, call);
  if (module == "event") return event_command(host, cmd, call);
  if (module == "app") return app_command(host, cmd, call);
  if (module == "opener") return opener_command(host, cmd, call);
  if (module == "process") return process_command(host, cmd, call);
  if (module == "updater") {
    // The updater's commands get the whole call and not just the command name, as they answer its
    // responder themselves.
    if (auto* u = host.updater_commands()) return u->handle(cmd, call);
    return r.error("the updater is not available in this build");
  }
  if (module == "resources" && cmd == "close") {
    if (auto* u = host.updater_commands()) return u->close_resource(call);
    return r.ok(Json(nullptr));  // no resources are held without an updater
  }
  // Reached by an unknown module, and by any command of "resources" other than close.
  r.error(call.name + " is not offered by this shell");
}

}  // namespace shell
