/*
 * Decides whether a cloud base URL may be used, before the API key is sent there. The text is
 * parsed by libcurl, then the lower-cased scheme and host decide: https passes, http passes for a
 * loopback host, and the rest gets an error text that quotes the URL.
 */
#include "lib/cloud_endpoint.hpp"

#include <curl/curl.h>

#include <memory>
#include <string>

#include "common/json.hpp"
#include "common/net.hpp"

namespace lib {

using tindrelow::err;
using tindrelow::Status;

namespace {

struct UrlCloser {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A part of the URL as libcurl, which sends the requests, reads it.
std::string part(CURLU* u, CURLUPart which) {
  char* text = nullptr;
  std::string out;
  // A part the URL lacks comes back as an empty string, which the caller tests for the host.
  // libcurl allocates the text, so it is copied and then freed with curl_free.
  if (curl_url_get(u, which, &text, 0) == CURLUE_OK && text != nullptr) out = text;
  curl_free(text);
  return out;
}

}  // namespace

Status check_cloud_base_url(std::string_view url) {
  if (url.empty()) return {};
  const std::string shown = tindrelow::quote(url);
  std::unique_ptr<CURLU, UrlCloser> u(curl_url());
  if (!u) return err("out of memory");
  const std::string text(url);
  // Tested first so that "host/v1" gets this advice instead of libcurl's parse error.
  if (text.find("://") == std::string::npos) return err("the cloud base URL " + shown + " must start with https://");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return err("the cloud base URL " + shown + " is not a valid URL: " + curl_url_strerror(rc));
  }
  const std::string scheme = lower_ascii(part(u.get(), CURLUPART_SCHEME));
  const std::string host = lower_ascii(part(u.get(), CURLUPART_HOST));
  if (host.empty()) return err("the cloud base URL " + shown + " names no host");
  if (scheme == "https") return {};
  if (scheme == "http") {
    if (tindrelow::is_loopback_host(host)) return {};
    return err("the cloud base URL " + shown +
               " would send the API key unencrypted — use https:// (plain http:// only to this computer)");
  }
  return err("the cloud base URL " + shown + " must start with https://");
}

}  // namespace lib
