/*
 * Makes one blocking POST with a fresh libcurl handle, and splits URLs with the parser of the same
 * library. post records in the Reply how far the exchange got, and parse_url puts any trouble in
 * its error field. Both run global_init first; nothing else is shared between calls.
 */
#include <curl/curl.h>

#include <mutex>

#include "groq/http.hpp"

namespace groq::http {
namespace {

// call_once makes simultaneous first callers wait until libcurl is set up, since its global
// initialization is not thread-safe everywhere.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* body;
  size_t limit;
  bool too_large = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // Checked before appending, so the body never exceeds the limit; exactly `limit` bytes still
  // pass.
  if (sink->body->size() + n > sink->limit) {
    sink->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  sink->body->append(data, n);
  return n;
}

std::string describe(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && *detail != '\0') {
    std::string d = detail;
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.pop_back();
    text += ": " + d;
  }
  return text;
}

}  // namespace

Reply post(const Post& request) {
  global_init();
  Reply reply;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    reply.error = "cannot create an HTTP client";
    return reply;
  }
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  // libcurl would otherwise announce larger bodies with "Expect: 100-continue" and wait.
  headers = curl_slist_append(headers, "Expect:");

  char detail[CURL_ERROR_SIZE] = {};
  // libcurl writes to sink and detail during the transfer, so both must outlive curl_easy_perform.
  Sink sink{&reply.body, request.max_response_bytes};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for time-outs, which does not go together with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl does not copy the body, so the caller's bytes must live until the transfer ends. The
  // explicit size lets the body hold zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  // "*" matches every host, so proxies set in the environment are ignored too.
  if (request.bypass_proxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The handle only refers to the header list, so it is freed after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  // A status below 200 is an interim one (100 Continue): no answer yet.
  reply.status = status >= 200 ? status : 0;
  if (code == CURLE_OK) {
    reply.outcome = Reply::Outcome::Complete;
  } else if (reply.status == 0) {
    reply.outcome = Reply::Outcome::Transport;
    reply.error = describe(code, detail);
  } else {
    reply.outcome = Reply::Outcome::Body;
    // Going over the limit reaches libcurl as a plain write error, so the flag is needed to name
    // the real cause.
    reply.error = sink.too_large ? "the response is larger than " + std::to_string(request.max_response_bytes) + " bytes"
                                 : describe(code, detail);
  }
  return reply;
}

UrlParts parse_url(const std::string& url) {
  global_init();
  UrlParts parts;
  CURLU* u = curl_url();
  if (u == nullptr) {
    parts.error = "out of memory";
    return parts;
  }
  // With no flags set, a URL without a scheme is refused, not guessed.
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    parts.error = curl_url_strerror(rc);
  } else {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr) parts.scheme = scheme;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) parts.host = host;
    // These strings belong to the caller; curl_free accepts the null of a part that was not read.
    curl_free(scheme);
    curl_free(host);
    if (parts.host.empty()) parts.error = "the URL names no host";
  }
  curl_url_cleanup(u);
  return parts;
}

}  // namespace groq::http
