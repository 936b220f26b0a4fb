#pragma once
// The shell's path resolver: the application data directory (named after the identifier) and the
// resource directory (the program's own folder).
#include <filesystem>
#include <string>

#include "lib/ports.hpp"

namespace shell {

class XdgPaths final : public lib::Paths {
 public:
  explicit XdgPaths(std::string identifier) : identifier_(std::move(identifier)) {}
  // $XDG_DATA_HOME/<identifier>, or $HOME/.local/share/<identifier>.
  tindrelow::Result<std::filesystem::path> app_data_dir() override;
  // The directory holding the running program.
  tindrelow::Result<std::filesystem::path> resource_dir() override;

 private:
  std::string identifier_;
};

// $XDG_CACHE_HOME/<identifier>, or $HOME/.cache/<identifier>.
tindrelow::Result<std::filesystem::path> app_cache_dir(const std::string& identifier);

}  // namespace shell
