/*
 * Turns the pages' update commands into calls on a shared updater and answers each one through its
 * responder. Arguments are checked on the calling thread, so a bad one is answered at once, while
 * checking, downloading and installing run on detached threads. A check hands the page a release
 * with its rid, which the later commands must send back; that number also names the progress
 * event.
 */
#include "shell/updater_commands.hpp"

#include <thread>

namespace shell {

using tindrelow::err;
using tindrelow::Json;

namespace {

constexpr int64_t kDefaultCheckTimeoutMs = 30000;
constexpr int64_t kMaxCheckTimeoutMs = 120000;

Json release_json(const updater::Release& r) {
  Json j = Json::object();
  j["rid"] = r.rid;
  j["currentVersion"] = r.current_version;
  j["version"] = r.version;
  j["date"] = r.date.empty() ? Json(nullptr) : Json(r.date);
  j["body"] = r.body ? Json(*r.body) : Json(nullptr);
  return j;
}

// Zero and negatives are refused before the cast, since -1 would otherwise turn into the handle
// 4294967295.
tindrelow::Result<uint32_t> rid_of(const lib::Call& call) {
  auto rid = lib::detail::argument<int32_t>(call, "rid");
  if (!rid) return err(rid.error());
  if (*rid <= 0) return err("invalid update handle");
  return static_cast<uint32_t>(*rid);
}

}  // namespace

UpdaterCommands::UpdaterCommands(std::shared_ptr<updater::Updater> updater, Emit emit)
    : updater_(std::move(updater)), emit_(std::move(emit)) {}

void UpdaterCommands::handle(const std::string& cmd, const lib::Call& call) {
  const lib::Responder r = call.responder;
  auto up = updater_;
  if (cmd == "check") {
    int64_t timeout = kDefaultCheckTimeoutMs;
    // A body that is not a JSON object, or a missing or null timeout, leaves the 30000 ms default;
    // 300000 would be cut to 120000.
    if (const auto* args = std::get_if<Json>(&call.body); args && args->is_object()) {
      if (auto it = args->find("timeout"); it != args->end() && !it->is_null()) {
        if (!it->is_number() || it->get<double>() <= 0) return r.error("the update check's timeout must be a positive number");
        timeout = std::min<int64_t>(kMaxCheckTimeoutMs, static_cast<int64_t>(it->get<double>()));
      }
    }
    // The thread is detached and may outlive this object, so it captures its own copies and a
    // shared pointer to the updater, not this.
    std::thread([up, r, timeout] {
      auto found = up->check(std::chrono::milliseconds(timeout));
      if (!found) return r.error(found.error());
      // Finding no release is a success answered with null, distinct from the error above.
      r.ok(*found ? release_json(**found) : Json(nullptr));
    }).detach();
    return;
  }
  if (cmd == "download" || cmd == "install" || cmd == "download_and_install") {
    auto rid = rid_of(call);
    if (!rid) return r.error(rid.error());
    const std::string window = call.window;
    const std::string event = "updater://download/" + std::to_string(*rid);
    auto emit = emit_;
    std::thread([up, r, cmd, id = *rid, window, event, emit] {
      // download_and_install passes both this test and the one below; a failed download returns
      // first, so install is not tried.
      if (cmd != "install") {
        auto progress = [&](const updater::Progress& p) {
          Json e = Json::object();
          Json data = Json::object();
          switch (p.kind) {
            case updater::Progress::Started:
              e["event"] = "Started";
              data["contentLength"] = p.content_length ? Json(*p.content_length) : Json(nullptr);
              e["data"] = data;
              break;
            case updater::Progress::Chunk:
              e["event"] = "Progress";
              data["chunkLength"] = p.chunk_length;
              e["data"] = data;
              break;
            case updater::Progress::Finished:
              e["event"] = "Finished";
              break;
          }
          emit(window, event, tindrelow::to_compact(e));
        };
        if (auto st = up->download(id, progress); !st) return r.error(st.error());
      }
      if (cmd != "download") {
        if (auto st = up->install(id); !st) return r.error(st.error());
      }
      r.ok(Json(nullptr));
    }).detach();
    return;
  }
  r.error("plugin:updater|" + cmd + " is not offered by this shell");
}

void UpdaterCommands::close_resource(const lib::Call& call) {
  auto rid = rid_of(call);
  if (!rid) return call.responder.error(rid.error());
  // A handle that is gone already counts as closed.
  updater_->close(*rid);
  call.responder.ok(Json(nullptr));
}

}  // namespace shell
