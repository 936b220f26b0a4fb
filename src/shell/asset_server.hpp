#pragma once
// Serving the embedded asset table under the program's own URL scheme.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_config/assets.hpp"
#include "common/result.hpp"

namespace shell {

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the content type
  std::string body;
};

// The file's content, from its Brotli-compressed form; fails on damaged data or a length that
// differs from the recorded one.
tindrelow::Result<std::string> decompress(const app_config::AssetEntry& entry);

// "text/html; charset=utf-8", "text/javascript; charset=utf-8", ... by file extension.
std::string content_type_for(std::string_view path);

// The response for a request path ("/" is the settings page). An unknown path fails with a
// text naming it. Pages go out without a content security policy: none is configured.
tindrelow::Result<AssetResponse> serve_asset(const app_config::AssetTable& table, std::string_view path);

}  // namespace shell
