/*
 * Builds page addresses and sorts navigations by case-sensitive prefix checks on the address text.
 * Own pages are tested first, so a development server's http address stays in the window.
 */
#include "shell/origin.hpp"

namespace shell {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool external_scheme(std::string_view uri) {
  return starts_with(uri, "https://") || starts_with(uri, "http://") || starts_with(uri, "mailto:") ||
         starts_with(uri, "tel:");
}

}  // namespace

std::string page_url(std::string_view page, const std::optional<std::string>& dev_url) {
  if (dev_url) return *dev_url + std::string(page);
  return std::string(kOriginPrefix) + std::string(page);
}

bool is_own_page(std::string_view uri, const std::optional<std::string>& dev_url) {
  if (starts_with(uri, kOriginPrefix)) return true;
  // The closing slash ends the host and port; without it, an address on port 80 written out would
  // also match port 8080.
  return dev_url && !dev_url->empty() && dev_url->back() == '/' && starts_with(uri, *dev_url);
}

Navigation decide_navigation(std::string_view uri, bool user_link, const std::optional<std::string>& dev_url) {
  if (is_own_page(uri, dev_url) || uri == "about:blank" || uri == "about:srcdoc") return Navigation::Allow;
  if (user_link && external_scheme(uri)) return Navigation::OpenExternally;
  return Navigation::Refuse;
}

}  // namespace shell
