#pragma once
// The wire form of the page bridge: a command call arrives as JSON text
// {"cmd": name, "args": value} or {"cmd": name, "bytes": base64}; the answer goes back as
// {"ok": true, "value": ...} or {"ok": false, "error": "..."}.
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"
#include "common/result.hpp"
#include "lib/dispatch.hpp"

namespace shell {

struct IpcMessage {
  std::string cmd;
  std::variant<tindrelow::Json, lib::Bytes> body;
};

tindrelow::Result<IpcMessage> parse_ipc_message(std::string_view text);
std::string answer_envelope(const lib::Answer& answer);

// Standard base64 (RFC 4648) with padding; nullopt for anything else.
std::optional<lib::Bytes> decode_base64(std::string_view text);

}  // namespace shell
