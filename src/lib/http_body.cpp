/*
 * Runs one HTTP transfer on the caller's own thread: nothing moves unless get(), head() or read()
 * pumps libcurl. The callbacks run inside those calls and leave their findings in the shared
 * State, whose flags tell the loops when to stop. get() pumps until the final headers are in and
 * hands the State to an HttpBody; read() then empties the buffer before it pumps again. head()
 * keeps no State and pumps to the end of the transfer.
 */
#include "lib/http_body.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace lib {

using tindrelow::err;
using tindrelow::Result;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes kept waiting for the reader before libcurl is asked to hold back.
constexpr size_t kMaxBuffered = 512 * 1024;

// The once_flag lets transfers start from several threads while libcurl's process-wide setup runs
// a single time, ahead of the first handle.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Whole seconds are shown as seconds, anything else in milliseconds: 30000 gives "30 s", 1500
// gives "1500 ms".
std::string stall_text(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  std::string amount = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "download stalled: no data received for " + amount;
}

}  // namespace

struct HttpBody::State {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Options options;
  char error_buffer[CURL_ERROR_SIZE] = {};

  std::string buffer;  // received and not yet read
  size_t offset = 0;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  // Renewed by each header line and each accepted piece of body; stalled() measures from here.
  Clock::time_point last_activity = Clock::now();

  // The response whose headers are arriving.
  HttpHeaders headers;
  long code = 0;
  bool has_location = false;
  bool redirected = false;    // a redirect was followed
  bool headers_done = false;  // the final response's headers are complete

  // The easy handle has to leave the multi handle before either is cleaned up. The null checks
  // cover a start_transfer() that gave up halfway.
  ~State() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }

  std::string error_text() const;

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<State*>(user);
    const size_t n = size * count;
    s->last_activity = Clock::now();
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response (after a redirect or an interim 1xx): its own headers start here.
      s->headers.clear();
      s->has_location = false;
      s->code = 0;
      // The code is the run of digits after the first space: "HTTP/1.1 404 Not Found" gives 404. A
      // status line without a space leaves it at 0.
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        long c = 0;
        for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) c = c * 10 + (line[i] - '0');
        s->code = c;
      }
    } else if (line.empty()) {
      // A blank line ends one response's headers, not necessarily the last one's. A 302 with a
      // Location keeps get() waiting for the next response, while a 304 without one counts as
      // final.
      bool interim = s->code >= 100 && s->code < 200;
      bool followed = s->code >= 300 && s->code < 400 && s->has_location;
      if (followed) s->redirected = true;
      if (!interim && !followed) s->headers_done = true;
    } else {
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        // Header names are case-insensitive. The length is tested first because the view has no
        // terminating null and strncasecmp must not run past the name.
        if (name.size() == 8 && strncasecmp(name.data(), "location", 8) == 0) s->has_location = true;
        s->headers.emplace_back(std::string(name), std::string(value));
      }
    }
    return n;
  }

  static size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<State*>(user);
    const size_t n = size * count;
    // The unread amount is tested before appending, so the buffer can pass the limit by one
    // delivery, but no further.
    if (s->buffer.size() - s->offset >= kMaxBuffered) {
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // redelivered once the reader has caught up
    }
    s->last_activity = Clock::now();
    s->headers_done = true;
    s->buffer.append(data, n);
    return n;
  }

  // One round of the transfer: waits up to `wait` for the socket, then lets libcurl work.
  void pump(std::chrono::milliseconds wait) {
    // The poll returns early when the socket has something, so `wait` only bounds how long a
    // silent connection goes without the caller checking for a stall.
    int running = 0;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done = true;
        result = m->data.result;
      }
    }
  }

  bool stalled() const { return Clock::now() - last_activity > options.stall_limit; }

  void resume() {
    if (!paused) return;
    // Cleared before the call because libcurl may deliver the held data from within
    // curl_easy_pause, and on_data may then set it again.
    paused = false;
    curl_easy_pause(easy, CURLPAUSE_CONT);
  }
};

HttpBody::HttpBody(std::unique_ptr<State> state) : s_(std::move(state)) {}
HttpBody::~HttpBody() = default;

long HttpBody::status() const { return s_->code; }
const HttpHeaders& HttpBody::headers() const { return s_->headers; }

namespace {

// A transfer set up with everything get() and head() share, added to its multi handle.
Result<std::unique_ptr<HttpBody::State>> start_transfer(const std::string& url, const HttpBody::Options& options,
                                                        bool head) {
  global_init();
  // libcurl keeps raw pointers to this object and its error buffer, so it must stay at one heap
  // address; moving the unique_ptr does not disturb that.
  auto s = std::make_unique<HttpBody::State>();
  s->options = options;
  s->easy = curl_easy_init();
  s->multi = curl_multi_init();
  if (!s->easy || !s->multi) return err("could not start an HTTP transfer");
  CURL* e = s->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // The first address may be plain HTTP, but a redirect may lead only to HTTPS.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, head ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, HttpBody::kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_NOBODY, head ? 1L : 0L);
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process and
  // its other threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.stall_limit.count()));
  curl_easy_setopt(e, CURLOPT_USERAGENT, "tindrelow");
  if (!options.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->error_buffer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpBody::State::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, s.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpBody::State::on_data);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s.get());
  if (curl_multi_add_handle(s->multi, e) != CURLM_OK) return err("could not start an HTTP transfer");
  // The stall clock starts with the transfer, not with the creation of the State.
  s->last_activity = Clock::now();
  return s;
}

}  // namespace

// The most specific text wins: the refused redirect, then libcurl's message for this transfer,
// then the generic text for the result code.
std::string HttpBody::State::error_text() const {
  // A redirect to a scheme other than HTTPS ends the transfer at the new address.
  if (result == CURLE_UNSUPPORTED_PROTOCOL) {
    char* at = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &at) == CURLE_OK && at != nullptr &&
        std::string_view(at).starts_with("http://") && redirected)
      return std::string("refused a redirect to ") + at + ": only HTTPS addresses are followed";
  }
  if (error_buffer[0] != '\0') {
    std::string t = error_buffer;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
  }
  return curl_easy_strerror(result);
}

Result<std::unique_ptr<HttpBody>> HttpBody::get(const std::string& url, Options options) {
  auto started = start_transfer(url, options, /*head=*/false);
  if (!started) return err(started.error());
  auto s = std::move(*started);
  while (!s->headers_done && !s->done) {
    if (s->stalled()) return err(stall_text(options.stall_limit));
    s->pump(std::chrono::milliseconds(100));
  }
  // A transfer that failed in the same round that completed its headers is reported here; a later
  // failure comes out of read().
  if (s->done && s->result != CURLE_OK) return err(s->error_text());
  if (s->code >= 400 && s->code <= 599) return err("http status: " + std::to_string(s->code));
  return std::unique_ptr<HttpBody>(new HttpBody(std::move(s)));
}

Result<HttpBody::Head> HttpBody::head(const std::string& url, Options options) {
  auto started = start_transfer(url, options, /*head=*/true);
  if (!started) return err(started.error());
  auto s = std::move(*started);
  // Waits for the end of the transfer rather than for headers_done, which a redirect answer with a
  // Location never sets.
  while (!s->done) {
    if (s->stalled()) return err(stall_text(options.stall_limit));
    s->pump(std::chrono::milliseconds(100));
  }
  if (s->result != CURLE_OK) return err(s->error_text());
  if (s->code >= 400 && s->code <= 599) return err("http status: " + std::to_string(s->code));
  return Head{s->code, s->headers};
}

// Bytes already received are handed out before an error or the end is reported. With 700 bytes
// waiting and room for 512, two calls return 512 and 188. Pass a non-empty span, since an empty
// one also yields 0, the mark of the end.
Result<size_t> HttpBody::read(std::span<char> out) {
  State& s = *s_;
  for (;;) {
    if (s.offset < s.buffer.size()) {
      size_t n = std::min(out.size(), s.buffer.size() - s.offset);
      std::memcpy(out.data(), s.buffer.data() + s.offset, n);
      s.offset += n;
      if (s.offset == s.buffer.size()) {
        // The buffer must be reset before resume(), which may append new data to it straight away.
        s.buffer.clear();
        s.offset = 0;
        s.resume();
      }
      return n;
    }
    if (s.done) {
      if (s.result != CURLE_OK) return err(s.error_text());
      return size_t{0};
    }
    if (s.paused) {
      s.resume();
      continue;
    }
    if (s.stalled()) return err(stall_text(s.options.stall_limit));
    s.pump(std::chrono::milliseconds(100));
  }
}

}  // namespace lib
