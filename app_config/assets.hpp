#pragma once
// The embedded page assets: each page, script and style of the page build, compressed with
// Brotli at build time and keyed by its path from the root of the build output ("/index.html").
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace app_config {

struct AssetEntry {
  std::string_view path;              // "/assets/main-AbCd1234.js"
  std::span<const uint8_t> brotli;    // the file's content, Brotli-compressed
  size_t plain_size = 0;              // length of the uncompressed file
};

// "'sha256-" + base64 of the SHA-256 digest of one uncompressed script + "'".
struct ScriptHash {
  std::string_view path;
  std::string_view hash;
};

struct AssetTable {
  std::span<const AssetEntry> entries;  // sorted by path (byte order)
  std::span<const ScriptHash> script_hashes;

  // The entry for an exact path, or nullptr.
  const AssetEntry* find(std::string_view path) const;
};

}  // namespace app_config
