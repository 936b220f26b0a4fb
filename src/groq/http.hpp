#pragma once
// A blocking HTTPS POST on libcurl: peer and host verified, one overall time limit, redirects
// never followed, only http and https, the response body read up to a limit.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace groq::http {

struct Post {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string_view body;
  std::chrono::milliseconds timeout{30000};
  size_t max_response_bytes = 4 << 20;
  bool bypass_proxy = false;  // for loopback targets: the request must not leave the machine
};

struct Reply {
  enum class Outcome {
    Complete,   // a status and the whole body
    Transport,  // no status: connection, TLS, time limit, ...
    Body,       // a status arrived but its body could not be read (cut, too large, time limit)
  };
  Outcome outcome = Outcome::Transport;
  long status = 0;
  std::string body;
  std::string error;  // for Transport and Body
};

Reply post(const Post& request);

// Scheme and host of a URL as libcurl reads it ("https", "example.com", "[::1]"), or an error text.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string error;
};
UrlParts parse_url(const std::string& url);

}  // namespace groq::http
