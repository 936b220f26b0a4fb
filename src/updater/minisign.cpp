#include "updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace updater {

using tindrelow::err;

namespace {

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::optional<std::vector<uint8_t>> from_base64(std::string_view text) {
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// A minisign file's text: given as is, or base64-wrapped as update manifests and configurations
// carry it.
std::optional<std::string> file_text(std::string_view given) {
  given = trim(given);
  if (given.substr(0, kUntrusted.size()) == kUntrusted) return std::string(given);
  auto decoded = from_base64(given);
  if (!decoded) return std::nullopt;
  std::string text(decoded->begin(), decoded->end());
  if (trim(text).substr(0, kUntrusted.size()) != kUntrusted) return std::nullopt;
  return text;
}

}  // namespace

tindrelow::Result<PublicKey> parse_public_key(std::string_view configured) {
  if (!sodium_ready()) return err("the signature library could not start");
  std::string_view key_line = trim(configured);
  std::optional<std::string> text = file_text(configured);
  if (text) {
    auto lines = lines_of(*text);
    key_line = lines.size() >= 2 ? trim(lines[1]) : std::string_view{};
  }
  auto raw = from_base64(key_line);
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return err("the updater's public key is not a minisign Ed25519 public key");
  }
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

tindrelow::Status verify_signature(const PublicKey& key, std::string_view signature, std::string_view data) {
  if (!sodium_ready()) return err("the signature library could not start");
  if (trim(signature).empty()) return err("the update has no signature; the package was refused");
  auto text = file_text(signature);
  if (!text) return err("the update's signature is not a minisign signature; the package was refused");
  auto lines = lines_of(*text);
  if (lines.size() < 4 || lines[2].substr(0, kTrusted.size()) != kTrusted) {
    return err("the update's signature is not a minisign signature; the package was refused");
  }
  auto sig = from_base64(trim(lines[1]));
  auto global = from_base64(trim(lines[3]));
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) {
    return err("the update's signature is not a minisign signature; the package was refused");
  }
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return err("the update's signature uses an unknown algorithm; the package was refused");
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
    return err("the update was signed with a different key than the updater's public key; the package was refused");
  }
  const uint8_t* s = sig->data() + 10;
  int bad = 0;
  if (prehashed) {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    bad = crypto_sign_verify_detached(s, digest.data(), digest.size(), key.key.data());
  } else {
    bad = crypto_sign_verify_detached(s, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                      key.key.data());
  }
  if (bad != 0) return err("the update package does not match its signature; the package was refused");
  // The trusted comment is signed together with the signature.
  std::string_view comment = lines[2].substr(kTrusted.size());
  std::vector<uint8_t> signed_comment(s, s + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key.data()) != 0) {
    return err("the update's signature has a forged trusted comment; the package was refused");
  }
  return {};
}

}  // namespace updater
