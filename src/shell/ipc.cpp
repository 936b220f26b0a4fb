/*
 * Turns a page's JSON call into a command name and a body, and an answer back into JSON text.
 */
#include "shell/ipc.hpp"

namespace shell {

using tindrelow::err;
using tindrelow::Json;

std::optional<lib::Bytes> decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  lib::Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + static_cast<size_t>(k)];
      // Padding is accepted only in the last two places of the final group, and nothing else may
      // follow it: "TQ=a" is refused.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = value(c)) < 0) {
        return std::nullopt;
      }
    }
    // Four 6-bit values form 24 bits: "TWE=" gives 19, 22, 4 and 0, so n is 0x4D6100, and with one
    // pad only 0x4D and 0x61 are written.
    uint32_t n = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n & 0xff));
  }
  return out;
}

tindrelow::Result<IpcMessage> parse_ipc_message(std::string_view text) {
  auto j = tindrelow::parse_strict(text);
  if (!j || !j->is_object()) return err("malformed command call");
  auto cmd = j->find("cmd");
  if (cmd == j->end() || !cmd->is_string()) return err("malformed command call: no command name");
  IpcMessage m;
  m.cmd = cmd->get<std::string>();
  // When both keys are present, bytes wins; a value that isn't text is an error, with no fallback
  // to args.
  if (auto bytes = j->find("bytes"); bytes != j->end()) {
    if (!bytes->is_string()) return err("malformed command call: bytes must be base64 text");
    auto decoded = decode_base64(bytes->get_ref<const std::string&>());
    if (!decoded) return err("malformed command call: bytes must be base64 text");
    m.body = std::move(*decoded);
    return m;
  }
  auto args = j->find("args");
  m.body = args == j->end() ? Json::object() : *args;
  return m;
}

std::string answer_envelope(const lib::Answer& answer) {
  // The value is inserted as it stands, so it must already be valid JSON; the error is plain text
  // and gets quoted.
  if (answer.ok) return "{\"ok\":true,\"value\":" + (answer.json.empty() ? std::string("null") : answer.json) + "}";
  return "{\"ok\":false,\"error\":" + tindrelow::quote(answer.error) + "}";
}

}  // namespace shell
