#pragma once
// The page build, embedded: generated at build time from ui/'s Vite output.
#include "app_config/assets.hpp"

namespace web_assets {

const app_config::AssetTable& embedded();

}  // namespace web_assets
