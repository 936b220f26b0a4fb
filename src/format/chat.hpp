#pragma once
// The two chat clients of the AI rewrite: the local chat server (Ollama API, plain HTTP on the
// loopback address, port 11434) and the cloud provider's OpenAI-compatible chat completions
// (HTTPS). A fresh libcurl handle per request, one overall time limit each, TLS verified, no
// redirects followed, the body read up to a cap; the local client never goes through a proxy.
// Nothing is retried or remembered between requests.
#include <string>
#include <string_view>

#include "common/cloud_defaults.hpp"
#include "common/result.hpp"

namespace format {

inline constexpr const char* kOllamaBase = "http://127.0.0.1:11434";
inline constexpr const char* kGroqChatModel = "llama-3.1-8b-instant";

// Where the requests go. The program uses the defaults; tests point them at servers of their own.
struct Endpoints {
  std::string ollama_base = kOllamaBase;
  std::string groq_chat_url = std::string(tindrelow::kCloudBaseUrl) + "/chat/completions";
  std::string ca_file;  // extra trust anchors for the cloud client; empty: the system's
};

// Time limits, each covering connecting, sending and receiving the whole response.
inline constexpr long kChatTimeoutMs = 12000;
inline constexpr long kWarmTimeoutMs = 20000;
inline constexpr long kProbeTimeoutMs = 2000;

// Request bodies: compact JSON, keys in ascending order.
std::string ollama_chat_body(std::string_view model, std::string_view system, std::string_view user);
std::string ollama_warm_body(std::string_view model);
std::string groq_chat_body(std::string_view system, std::string_view user);

// POST /api/chat; the reply is message.content (empty when missing). Errors begin "ollama: ".
tindrelow::Result<std::string> chat_ollama(const std::string& model, const std::string& system,
                                           const std::string& user);
tindrelow::Result<std::string> chat_ollama(const Endpoints& at, const std::string& model, const std::string& system,
                                           const std::string& user);

// POST of a chat completion with the key as a bearer token (sent as given); the reply is
// choices[0].message.content (empty when missing). Errors begin "groq chat: " and never hold the
// key; a key with control characters is refused before anything is sent.
tindrelow::Result<std::string> chat_groq(const std::string& key, const std::string& system, const std::string& user);
tindrelow::Result<std::string> chat_groq(const Endpoints& at, const std::string& key, const std::string& system,
                                         const std::string& user);

// Asks the local server to load the model and keep it for 30 minutes; blocks up to 20 s and
// ignores every failure. Run it on a thread of its own.
void warm_ollama(const std::string& model);
void warm_ollama(const Endpoints& at, const std::string& model);

// Whether the local server answers GET /api/tags within 2 s with a status below 400.
bool ollama_available();
bool ollama_available(const Endpoints& at);

// Whether a recording start should warm the local model up: the rewrite is on with the local
// chat server for an English dictation.
bool warm_up_wanted(bool ai_format, std::string_view ai_provider, std::string_view language);

}  // namespace format
