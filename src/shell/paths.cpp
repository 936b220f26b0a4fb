/*
 * Finds the per-user data and cache directories from the environment and the program's folder from
 * /proc; none of them is created here.
 */
#include "shell/paths.hpp"

#include <cstdlib>
#include <system_error>

namespace shell {

namespace fs = std::filesystem;
using tindrelow::err;

namespace {

tindrelow::Result<fs::path> xdg_dir(const char* var, const char* home_rel, const std::string& identifier) {
  const char* xdg = std::getenv(var);
  // A relative or empty value counts as unset: XDG_DATA_HOME=data falls through to .local/share
  // under HOME.
  if (xdg && xdg[0] == '/') return fs::path(xdg) / identifier;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return fs::path(home) / home_rel / identifier;
  return err(std::string("neither ") + var + " nor HOME names an absolute directory");
}

}  // namespace

tindrelow::Result<fs::path> XdgPaths::app_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share", identifier_); }

tindrelow::Result<fs::path> XdgPaths::resource_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return err("resource dir: " + ec.message());
  // Only the file name is cut off: /opt/a/prog gives /opt/a.
  return exe.parent_path();
}

tindrelow::Result<fs::path> app_cache_dir(const std::string& identifier) {
  return xdg_dir("XDG_CACHE_HOME", ".cache", identifier);
}

}  // namespace shell
