#pragma once
// Which cloud base URLs the program accepts: the cloud key goes to that address as a bearer
// token, so it must never travel in the clear.
#include <string_view>

#include "common/result.hpp"

namespace lib {

// Success for an empty URL (the default endpoint), an https:// URL, or an http:// URL whose host
// is this computer (localhost, 127.0.0.0/8, ::1); otherwise the reason, for the page.
tindrelow::Status check_cloud_base_url(std::string_view url);

}  // namespace lib
