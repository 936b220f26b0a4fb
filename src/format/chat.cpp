#include "format/chat.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <variant>
#include <vector>

#include "common/fs.hpp"
#include "common/json.hpp"

namespace format {

namespace {

// Replies are a few kilobytes; a server that sends more than this is not answering a rewrite.
constexpr size_t kMaxBody = 4u << 20;

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Request {
  std::string url;
  bool post = true;
  std::string body;
  std::vector<std::string> headers;
  long timeout_ms = kChatTimeoutMs;
  bool local = false;      // plain HTTP to this machine, never through a proxy
  std::string ca_file;     // extra trust anchors for HTTPS
  bool read_body = true;   // false: the response's status is all that counts
};

struct Response {
  long status = 0;
  std::string body;
};

// How a request failed, by stage: the request itself (connection, time limit, HTTP status 400
// to 599) or reading its body.
struct Failure {
  enum Stage { Request, Body } stage;
  std::string description;
};

struct Sink {
  std::string body;
  bool read_body = true;
  bool too_big = false;
  bool stopped = false;
  long status = 0;            // of the latest status line
  bool headers_done = false;  // the final response's headers are in; what follows is its body
};

// Status lines and header lines, one per call; a blank line ends a header block. An
// informational (1xx) block is followed by the real response's.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    const size_t space = line.find(' ');
    sink->status = 0;
    for (size_t i = space == std::string_view::npos ? line.size() : space + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      sink->status = sink->status * 10 + (line[i] - '0');
    }
  } else if ((line == "\r\n" || line == "\n") && sink->status >= 200) {
    sink->headers_done = true;
    if (!sink->read_body) {
      sink->stopped = true;
      return 0;  // the status is all that counts: no wait for a body that will not be read
    }
  }
  return n;
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (!sink->read_body) {
    sink->stopped = true;
    return 0;  // the status line and headers have arrived; the body is not wanted
  }
  if (sink->body.size() + n > kMaxBody) {
    sink->too_big = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::variant<Response, Failure> perform(const Request& rq) {
  init_curl();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Failure{Failure::Request, "cannot create an HTTP client"};
  CURL* c = curl.get();

  curl_slist* list = nullptr;
  std::vector<std::string> lines = rq.headers;
  // No "Expect: 100-continue" round trip before larger bodies.
  if (rq.post) lines.emplace_back("Expect:");
  for (const std::string& h : lines) {
    curl_slist* next = curl_slist_append(list, h.c_str());
    if (!next) {
      curl_slist_free_all(list);
      return Failure{Failure::Request, "out of memory"};
    }
    list = next;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);

  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;
  sink.read_body = rq.read_body;
  curl_easy_setopt(c, CURLOPT_URL, rq.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, rq.timeout_ms);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, rq.local ? "http" : "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!rq.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, rq.ca_file.c_str());
  // An empty proxy switches off every proxy, those named in the environment included.
  if (rq.local) curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Tindrelow");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (rq.post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, rq.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  if (status >= 400 && status <= 599) return Failure{Failure::Request, "HTTP status " + std::to_string(status)};
  if (rc != CURLE_OK) {
    if (sink.too_big) {
      return Failure{Failure::Body, "response body larger than " + std::to_string(kMaxBody >> 20) + " MiB"};
    }
    if (!(sink.stopped && status > 0)) {
      std::string d = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      // A failure after the headers (the body broke off, or ran into the time limit) is one of
      // reading the body.
      return Failure{sink.headers_done ? Failure::Body : Failure::Request, d};
    }
  }
  if (rq.read_body && !tindrelow::is_valid_utf8(sink.body)) {
    return Failure{Failure::Body, "response body is not valid UTF-8"};
  }
  return Response{status, std::move(sink.body)};
}

// The JSON reader's message without its "[json.exception…] " tag.
std::string json_error(const std::exception& e) {
  std::string m = e.what();
  if (!m.empty() && m[0] == '[') {
    size_t close = m.find("] ");
    if (close != std::string::npos) m.erase(0, close + 2);
  }
  return m;
}

// The reply text of a chat response body, by the stage names of the caller's errors.
tindrelow::Result<std::string> reply_of(std::variant<Response, Failure> result, const std::string& prefix,
                                        std::string (*extract)(const tindrelow::SortedJson&)) {
  if (auto* f = std::get_if<Failure>(&result)) {
    if (f->stage == Failure::Body) return tindrelow::err(prefix + "bad response: " + f->description);
    return tindrelow::err(prefix + f->description);
  }
  tindrelow::SortedJson doc;
  try {
    doc = tindrelow::SortedJson::parse(std::get<Response>(result).body);
  } catch (const std::exception& e) {
    return tindrelow::err(prefix + "bad json: " + json_error(e));
  }
  return extract(doc);
}

std::string string_at(const tindrelow::SortedJson& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string ollama_reply(const tindrelow::SortedJson& doc) {
  if (!doc.is_object()) return {};
  auto msg = doc.find("message");
  if (msg == doc.end()) return {};
  return string_at(*msg, "content");
}

std::string groq_reply(const tindrelow::SortedJson& doc) {
  if (!doc.is_object()) return {};
  auto choices = doc.find("choices");
  if (choices == doc.end() || !choices->is_array() || choices->empty()) return {};
  const auto& first = (*choices)[0];
  if (!first.is_object()) return {};
  auto msg = first.find("message");
  if (msg == first.end()) return {};
  return string_at(*msg, "content");
}

tindrelow::SortedJson messages(std::string_view system, std::string_view user) {
  return tindrelow::SortedJson::array({
      {{"content", std::string(system)}, {"role", "system"}},
      {{"content", std::string(user)}, {"role", "user"}},
  });
}

bool has_control_characters(std::string_view s) {
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

}  // namespace

std::string ollama_chat_body(std::string_view model, std::string_view system, std::string_view user) {
  tindrelow::SortedJson body;
  body["keep_alive"] = "30m";
  body["messages"] = messages(system, user);
  body["model"] = std::string(model);
  body["options"] = {{"temperature", 0.2}};
  body["stream"] = false;
  return tindrelow::to_compact(body);
}

std::string ollama_warm_body(std::string_view model) {
  tindrelow::SortedJson body;
  body["keep_alive"] = "30m";
  body["model"] = std::string(model);
  body["prompt"] = "";
  return tindrelow::to_compact(body);
}

std::string groq_chat_body(std::string_view system, std::string_view user) {
  tindrelow::SortedJson body;
  body["messages"] = messages(system, user);
  body["model"] = kGroqChatModel;
  body["temperature"] = 0.2;
  return tindrelow::to_compact(body);
}

tindrelow::Result<std::string> chat_ollama(const Endpoints& at, const std::string& model, const std::string& system,
                                           const std::string& user) {
  Request rq;
  rq.url = at.ollama_base + "/api/chat";
  rq.body = ollama_chat_body(model, system, user);
  rq.headers = {"Content-Type: application/json"};
  rq.timeout_ms = kChatTimeoutMs;
  rq.local = true;
  return reply_of(perform(rq), "ollama: ", ollama_reply);
}

tindrelow::Result<std::string> chat_ollama(const std::string& model, const std::string& system,
                                           const std::string& user) {
  return chat_ollama(Endpoints{}, model, system, user);
}

tindrelow::Result<std::string> chat_groq(const Endpoints& at, const std::string& key, const std::string& system,
                                         const std::string& user) {
  // A line break in the key would end the header and start another of the key's making.
  if (has_control_characters(key)) return tindrelow::err("groq chat: the API key contains control characters");
  Request rq;
  rq.url = at.groq_chat_url;
  rq.body = groq_chat_body(system, user);
  rq.headers = {"Authorization: Bearer " + key, "Content-Type: application/json"};
  rq.timeout_ms = kChatTimeoutMs;
  rq.ca_file = at.ca_file;
  return reply_of(perform(rq), "groq chat: ", groq_reply);
}

tindrelow::Result<std::string> chat_groq(const std::string& key, const std::string& system, const std::string& user) {
  return chat_groq(Endpoints{}, key, system, user);
}

void warm_ollama(const Endpoints& at, const std::string& model) {
  Request rq;
  rq.url = at.ollama_base + "/api/generate";
  rq.body = ollama_warm_body(model);
  rq.headers = {"Content-Type: application/json"};
  rq.timeout_ms = kWarmTimeoutMs;
  rq.local = true;
  (void)perform(rq);
}

void warm_ollama(const std::string& model) { warm_ollama(Endpoints{}, model); }

bool ollama_available(const Endpoints& at) {
  Request rq;
  rq.url = at.ollama_base + "/api/tags";
  rq.post = false;
  rq.timeout_ms = kProbeTimeoutMs;
  rq.local = true;
  rq.read_body = false;
  const auto answer = perform(rq);
  const auto* response = std::get_if<Response>(&answer);
  return response && response->status >= 200 && response->status <= 299;
}

bool ollama_available() { return ollama_available(Endpoints{}); }

bool warm_up_wanted(bool ai_format, std::string_view ai_provider, std::string_view language) {
  return ai_format && ai_provider != "groq" && language == "en";
}

}  // namespace format
