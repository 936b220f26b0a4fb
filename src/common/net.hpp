#pragma once
// Whether a URL's host names this machine: "localhost", 127.0.0.0/8, ::1 or an IPv4-mapped
// 127 address (IPv6 in brackets, as URLs write it). Letter case does not matter.
#include <string_view>

namespace tindrelow {

bool is_loopback_host(std::string_view host);

}  // namespace tindrelow
