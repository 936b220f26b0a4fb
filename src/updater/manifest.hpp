#pragma once
// The update manifest (a JSON object {version, notes, pub_date, platforms: {TARGET: {url,
// signature}}}) and the comparison of release versions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace updater {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
};

// "1.2.3", also with a leading "v", a pre-release ("-rc.1") and build metadata ("+abc").
tindrelow::Result<Version> parse_version(std::string_view text);
// Semantic-version order: negative, zero or positive.
int compare(const Version& a, const Version& b);

struct ManifestRelease {
  std::string version;
  std::optional<std::string> notes;
  std::string date;
  std::string url;
  std::string signature;
};

// The release the manifest offers when it is newer than `current`; nothing when it is not. A newer
// release without a package for any of `targets` fails with a text that names the "fallback
// platforms".
tindrelow::Result<std::optional<ManifestRelease>> read_manifest(std::string_view json_text, const Version& current,
                                                                 const std::vector<std::string>& targets);

}  // namespace updater
