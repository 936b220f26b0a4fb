/*
 * Decides from the text alone, with no name lookup: a lower-cased copy is tried as a name, as
 * dotted IPv4 and then as bracketed IPv6.
 */
#include "common/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace tindrelow {

bool is_loopback_host(std::string_view host_text) {
  std::string host(host_text);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    const std::string inner = host.substr(1, host.size() - 2);
    if (inet_pton(AF_INET6, inner.c_str(), &v6) == 1) {
      if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
      if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    }
  }
  return false;
}

}  // namespace tindrelow
