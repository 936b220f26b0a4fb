#pragma once
// Where the program's pages come from, and which navigations a window may make.
#include <optional>
#include <string>
#include <string_view>

namespace shell {

inline constexpr std::string_view kScheme = "tindrelow";
// Every page of the program lives under this origin; command calls come only from here (and,
// in development builds, from the page development server).
inline constexpr std::string_view kOriginPrefix = "tindrelow://localhost/";

// The address of a window's page: the embedded asset, or the development server's page.
std::string page_url(std::string_view page, const std::optional<std::string>& dev_url);

// True for an address of the program's own pages.
bool is_own_page(std::string_view uri, const std::optional<std::string>& dev_url);

enum class Navigation { Allow, Refuse, OpenExternally };

// A window stays on the program's own pages. A link the user follows to a web, mail or telephone
// address is handed to the system (through the URL opener and its scope); everything else is
// refused.
Navigation decide_navigation(std::string_view uri, bool user_link, const std::optional<std::string>& dev_url);

}  // namespace shell
