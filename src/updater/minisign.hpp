#pragma once
// Checking minisign signatures (Ed25519, also the prehashed form over a BLAKE2b-512 digest),
// including the signed trusted comment.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace updater {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// The key as configured: the base64 of a minisign public key file, the file's text itself, or
// just its key line.
tindrelow::Result<PublicKey> parse_public_key(std::string_view configured);

// Checks `signature` (a minisign signature file's text, or the base64 of it, as update manifests
// carry it) over `data`. Fails with a message saying why the package must not be trusted.
tindrelow::Status verify_signature(const PublicKey& key, std::string_view signature, std::string_view data);

}  // namespace updater
