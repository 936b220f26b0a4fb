#include "groq/groq.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/cloud_defaults.hpp"
#include "common/log.hpp"
#include "common/net.hpp"
#include "common/unicode.hpp"
#include "groq/http.hpp"
#include "groq/request.hpp"

namespace groq {
namespace {

using tindrelow::err;

bool has_control_characters(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// Replaces every occurrence of the key in a text that came from outside (the HTTP client's or
// the JSON parser's, which may quote what a server sent back), so that an echo cannot carry it
// into an error. A key of a few characters cannot be told apart from ordinary words.
std::string redact(std::string text, const std::string& key) {
  if (key.size() < 8) return text;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), "[key]");
    at += 5;
  }
  return text;
}

}  // namespace

GroqEngine::GroqEngine(std::string api_key, std::string base_url, std::string model, Options options)
    : api_key_(std::move(api_key)), base_url_(std::move(base_url)), options_(std::move(options)) {
  model_ = tindrelow::unicode::trim(model).empty() ? std::string(tindrelow::kCloudTranscriptionModel) : std::move(model);
}

tindrelow::Result<std::string> GroqEngine::transcribe(std::span<const float> samples,
                                                      const std::string& language) const {
  // A line break in the key would end the header and let the rest be read as further headers.
  if (has_control_characters(api_key_)) {
    return err("cloud STT: the API key contains control characters — enter it again in Settings");
  }
  if (samples.size() > kMaxWavSamples) return err("cloud STT: the utterance is too long for one request");

  const std::string url = transcriptions_url(base_url_);
  const http::UrlParts parts = http::parse_url(url);
  if (!parts.error.empty()) return err("cloud STT: bad base URL: " + redact(parts.error, api_key_));
  const bool loopback = tindrelow::is_loopback_host(parts.host);
  if (parts.scheme == "http" && !loopback) {
    return err("cloud STT: refusing to send the API key without TLS to " + parts.host +
                " — use an https:// base URL");
  }
  if (parts.scheme != "http" && parts.scheme != "https") {
    return err("cloud STT: unsupported base URL scheme \"" + parts.scheme + "\" — use an https:// base URL");
  }

  const std::string body = multipart_body(model_, language, samples);
  http::Post post;
  post.url = url;
  post.headers = {"Authorization: Bearer " + api_key_,
                  "Content-Type: multipart/form-data; boundary=" + std::string(kBoundary)};
  post.body = body;
  post.timeout = options_.timeout;
  post.bypass_proxy = loopback;

  std::chrono::milliseconds wait{1000};
  http::Reply reply;
  for (int attempt = 0; attempt < 4; ++attempt) {
    reply = http::post(post);
    if (reply.status >= 400) {
      if (reply.status == 429 && attempt < 3) {
        tindrelow::log_line("cloud STT 429 rate-limited, retry in " + std::to_string(wait.count() / 1000) + "s");
        if (options_.sleep) {
          options_.sleep(wait);
        } else {
          std::this_thread::sleep_for(wait);
        }
        wait *= 2;
        continue;
      }
      return err("cloud STT: HTTP " + std::to_string(reply.status));
    }
    if (reply.outcome == http::Reply::Outcome::Transport) return err("cloud STT: " + redact(reply.error, api_key_));
    break;
  }
  // Redirects are not followed, so the key never reaches a host the user did not name; an
  // unfollowed redirect is no transcript either.
  if (reply.status >= 300) {
    return err("cloud STT: HTTP " + std::to_string(reply.status) + " (redirects are not followed)");
  }
  if (reply.outcome == http::Reply::Outcome::Body) return err("cloud STT: bad response: " + redact(reply.error, api_key_));

  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(reply.body);
  } catch (const nlohmann::json::exception& e) {
    return err("cloud STT: bad json: " + redact(e.what(), api_key_));
  }
  std::string text;
  if (doc.is_object()) {
    auto it = doc.find("text");
    if (it != doc.end() && it->is_string()) text = it->get<std::string>();
  }
  return std::string(tindrelow::unicode::trim(text));
}

}  // namespace groq
