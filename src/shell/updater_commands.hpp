#pragma once
// The pages' side of the self-updater: the built-in commands "plugin:updater|check",
// "|download", "|install", "|download_and_install" and "plugin:resources|close" on a found
// release's handle. The network and the install run on threads of their own and answer through
// the call's responder; download progress goes to the calling window as the event
// "updater://download/<rid>" with {event: "Started", data: {contentLength}},
// {event: "Progress", data: {chunkLength}} and {event: "Finished"}.
#include <functional>
#include <memory>
#include <string>

#include "lib/dispatch.hpp"
#include "updater/updater.hpp"

namespace shell {

class UpdaterCommands {
 public:
  // `emit` sends an event to one window and may be called from any thread.
  using Emit = std::function<void(const std::string& window, const std::string& event, std::string payload)>;
  UpdaterCommands(std::shared_ptr<updater::Updater> updater, Emit emit);

  // cmd is the part after "plugin:updater|".
  void handle(const std::string& cmd, const lib::Call& call);
  void close_resource(const lib::Call& call);

 private:
  std::shared_ptr<updater::Updater> updater_;
  Emit emit_;
};

}  // namespace shell
