// The cloud transcription client against a real HTTP server on 127.0.0.1 that speaks the
// transcription API's shape, plus the exact bytes of the request body.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "engine/engine.hpp"
#include "groq/groq.hpp"
#include "groq/request.hpp"
#include "support/temp_dir.hpp"
#include "whisper/speech_clip.hpp"

namespace {

using namespace std::chrono_literals;

// Spelled out here so that a changed boundary in the client fails the tests. In the body each
// delimiter puts two more dashes in front, and the last one two behind.
constexpr const char* kBoundaryText = "----icpmfjoxcYkbmJyjgxfhi8t9c5a1i";

// Copies of what the handler saw, so they stay usable after the request is gone. A header that was
// not sent is recorded as empty text.
struct Seen {
  std::string method, path, authorization, content_type, content_length, expect;
  httplib::MultipartFormDataMap parts;
};

// The defaults make an ordinary success. hang takes precedence over all other fields, and
// echo_authorization over body; location is sent with any status once it is not empty.
struct Answer {
  int status = 200;
  std::string body = R"({"text":"hello"})";
  bool hang = false;            // never answer (until the server shuts down)
  std::string location;         // for redirects
  bool echo_authorization = false;  // body: the Authorization header, in a way that breaks JSON
};

Answer reply(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}
Answer hang() {
  Answer a;
  a.hang = true;
  return a;
}
Answer redirect(int status, std::string location) {
  Answer a = reply(status, R"({"text":"moved"})");
  a.location = std::move(location);
  return a;
}
Answer echo_authorization() {
  Answer a;
  a.echo_authorization = true;
  return a;
}

// A transcription endpoint on 127.0.0.1 with scripted answers (the last one repeats).
class FakeCloud {
 public:
  FakeCloud() {
    // The pattern takes a POST to any path, so a wrong path shows up in the recorded request
    // instead of as a 404. The handler runs on the server's threads, not on the test's.
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      {
        // Recording the request and picking its answer happen under one lock, which is given up
        // before the answer is sent or held back.
        std::lock_guard lock(mu_);
        seen_.push_back(Seen{req.method, req.path, req.get_header_value("Authorization"),
                             req.get_header_value("Content-Type"), req.get_header_value("Content-Length"),
                             req.get_header_value("Expect"), req.files});
        // The front answer is used up only while others follow it. With 429, 429, 429, 200 the
        // fourth request gets the 200, and so would a fifth. The queue must therefore never be
        // empty.
        a = answers_.size() > 1 ? answers_.front() : answers_.back();
        if (answers_.size() > 1) answers_.pop_front();
      }
      if (a.hang) {
        std::unique_lock lock(mu_);
        // Waiting gives up the mutex, so the test can still call seen(). The predicate also covers
        // a shutdown that began before the wait; the 20 seconds are only an upper limit.
        released_.wait_for(lock, 20s, [this] { return closing_; });
        return;
      }
      res.status = a.status;
      if (!a.location.empty()) res.set_header("Location", a.location);
      // The echoed header gets an opening quote but no closing one, as in "Bearer k with the end
      // missing, so parsing it as JSON fails with the key in the input.
      const std::string body = a.echo_authorization ? "\"" + req.get_header_value("Authorization") : a.body;
      res.set_content(body, "application/json");
    });
    // The system picks a free port, so tests running side by side do not collide. Binding comes
    // before the thread starts, which makes port_ final before anyone reads it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The constructor then waits until the server reports that it runs, so a test can send its
    // first request at once.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakeCloud() {
    {
      // Set under the lock so that a handler about to wait cannot miss the notification that
      // follows.
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    released_.notify_all();
    // Held-back handlers are woken before this, or the join could last until their 20 seconds are
    // over. The join has to finish before the members the handler uses are destroyed.
    server_.stop();
    thread_.join();
  }

  // Replaces the script but keeps the recorded requests, so a test that reuses the server compares
  // counts before and after. The list needs at least one answer.
  void answer(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    answers_.assign(answers.begin(), answers.end());
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    // A copy, because the handler may append while the test is still looking.
    return seen_;
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/openai/v1"; }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards closing_, answers_ and seen_, which the server's threads and the test share.
  std::mutex mu_;
  std::condition_variable released_;
  bool closing_ = false;
  std::deque<Answer> answers_{Answer{}};
  std::vector<Seen> seen_;
};

// Records the retry waits instead of sleeping, and the diagnostics lines.
struct Recorder {
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::string> lines;
  Recorder() {
    // The sink is global and holds this, so one Recorder lives at a time and it must stay where it
    // was built. The destructor clears the sink before lines goes away.
    tindrelow::set_log_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~Recorder() { tindrelow::set_log_sink({}); }
  groq::Options options(std::chrono::milliseconds timeout = 30s) {
    groq::Options o;
    o.timeout = timeout;
    // The waits are noted without passing time, so a retry test takes no seconds. The function
    // points back at this object, which is why each test declares its client after the Recorder.
    o.sleep = [this](std::chrono::milliseconds w) { waits.push_back(w); };
    return o;
  }
};

uint32_t u32_at(const std::string& b, size_t at) {
  uint32_t v = 0;
  // Little-endian, built from the highest byte down: a4 0c 00 00 gives 0x0ca4, that is 3236. The
  // cast to an unsigned byte prevents values from 0x80 up from being sign-extended.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}
uint16_t u16_at(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

TEST(CloudRequest, BodyBytesAreExact) {
  const float samples[] = {0.5f, -1.0f};
  const std::string b(kBoundaryText);
  // The lengths 44 and 4 are given because the header contains zero bytes, at which a plain C
  // string would end. Two samples make 4 data bytes, so the RIFF size is 36 + 4 = 0x28. 0.5 *
  // 32767 is 16383.5, cut to 16383, or ff 3f with the low byte first.
  const std::string wav = std::string("RIFF\x28\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\x04\0\0\0", 44) +
                          std::string("\xff\x3f\x01\x80", 4);  // 16383, -32767
  const std::string expected = "--" + b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nm-1\r\n" +
                               "--" + b + "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nde\r\n" +
                               "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n" +
                               "Content-Type: audio/wav\r\n\r\n" + wav + "\r\n--" + b + "--\r\n";
  // The whole body is compared, so the order of the fields and every line break count, not only
  // the values.
  EXPECT_EQ(groq::multipart_body("m-1", "de", samples), expected);
}

TEST(CloudRequest, LanguageFieldOnlyForARealCode) {
  const std::vector<float> audio(4, 0.0f);
  const struct {
    const char* language;
    // The test for "auto" is case-sensitive: "AUTO" goes out like any other code.
    bool sent;
  } cases[] = {{"auto", false}, {"", false}, {"en", true}, {"AUTO", true}};
  for (const auto& c : cases) {
    const std::string body = groq::multipart_body("m", c.language, audio);
    // Holds the value and its line break too, so a field with a different value does not count as
    // found. For "" it looks for a field that is present but empty.
    const std::string field = std::string("name=\"language\"\r\n\r\n") + c.language + "\r\n";
    EXPECT_EQ(body.find(field) != std::string::npos, c.sent) << c.language;
  }
}

TEST(CloudRequest, SampleConversion) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Values beyond the range are clamped to plus or minus 32767, while infinities and NaN become
  // silence. The fraction is cut off: 1e-5 * 32767 is about 0.33 and gives 0.
  const struct {
    float in;
    int16_t out;
  } cases[] = {{1.5f, 32767},  {1.0f, 32767}, {-1.0f, -32767}, {-7.0f, -32767}, {0.5f, 16383},
               {-0.5f, -16383}, {0.0f, 0},     {1e-5f, 0},       {nan, 0},        {inf, 0}, {-inf, 0}};
  // The samples as they travel: the 16-bit data of the WAV file inside the request body.
  std::vector<float> in;
  for (const auto& c : cases) in.push_back(c.in);
  const std::string body = groq::multipart_body("m", "", in);
  // The search for "data" starts at "WAVEfmt " because the part headers before it contain
  // "form-data". The 8 skips the four letters and the four-byte size.
  const size_t data = body.find("data", body.find("WAVEfmt ")) + 8;
  for (size_t i = 0; i < in.size(); ++i) {
    auto lo = static_cast<uint8_t>(body[data + 2 * i]), hi = static_cast<uint8_t>(body[data + 2 * i + 1]);
    EXPECT_EQ(static_cast<int16_t>(lo | (hi << 8)), cases[i].out) << cases[i].in;
  }
}

TEST(CloudRequest, Url) {
  const std::string def = "https://api.groq.com/openai/v1/audio/transcriptions";
  // Outer white space goes first, then trailing slashes, and nothing left means the default. The
  // trim is not repeated: " \t/ / " becomes "/ /", then "/ ", and the path is added after that
  // space. An endpoint path already there is kept only in this exact case.
  const struct {
    const char* base;
    std::string url;
  } cases[] = {
      {"", def},
      {"   ", def},
      {"///", def},
      {" \t/ / ", "/ /audio/transcriptions"},
      {"https://x.test/v1/", "https://x.test/v1/audio/transcriptions"},
      {"  https://x.test/v1  ", "https://x.test/v1/audio/transcriptions"},
      {"https://x.test/v1/audio/transcriptions", "https://x.test/v1/audio/transcriptions"},
      {"https://x.test/v1/audio/transcriptions//", "https://x.test/v1/audio/transcriptions"},
      {"https://x.test/v1/AUDIO/TRANSCRIPTIONS", "https://x.test/v1/AUDIO/TRANSCRIPTIONS/audio/transcriptions"},
  };
  for (const auto& c : cases) EXPECT_EQ(groq::transcriptions_url(c.base), c.url) << c.base;
}

TEST(CloudClient, RequestIsTheFormTheServiceExpects) {
  FakeCloud cloud;
  Recorder rec;
  std::vector<float> audio = testing_support::speech_samples(1600);
  // The first four samples are set to the special values so that one real request also shows
  // clamping, truncation and the handling of NaN.
  audio[0] = 1.5f;
  audio[1] = -1.0f;
  audio[2] = 0.5f;
  audio[3] = std::numeric_limits<float>::quiet_NaN();
  // The key is sent as stored (the setter trims it, not the client): its leading space shows
  // after "Bearer "; a trailing one is the header line's own white space and never part of a
  // header value. A blank model name means the default one.
  groq::GroqEngine client(" sk-key ", cloud.base_url() + "/", "  ", rec.options());
  auto text = client.transcribe(audio, "en");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "hello");

  const auto seen = cloud.seen();
  ASSERT_EQ(seen.size(), 1u);
  const Seen& s = seen[0];
  EXPECT_EQ(s.method, "POST");
  // The base URL was given with a slash at its end, yet only one separates it from the added path.
  EXPECT_EQ(s.path, "/openai/v1/audio/transcriptions");
  EXPECT_EQ(s.authorization, "Bearer  sk-key");
  EXPECT_EQ(s.content_type, std::string("multipart/form-data; boundary=") + kBoundaryText);
  // libcurl can add "Expect: 100-continue" to larger posts and then hold the body back for a
  // reply; empty here means it was not sent.
  EXPECT_EQ(s.expect, "");
  // The body is built again with the default model name, so the announced length also confirms
  // that the blank name was replaced.
  EXPECT_EQ(s.content_length, std::to_string(groq::multipart_body("whisper-large-v3", "en", audio).size()));

  ASSERT_EQ(s.parts.size(), 3u);
  EXPECT_EQ(s.parts.find("model")->second.content, "whisper-large-v3");
  EXPECT_EQ(s.parts.find("language")->second.content, "en");
  const auto& file = s.parts.find("file")->second;
  EXPECT_EQ(file.filename, "audio.wav");
  EXPECT_EQ(file.content_type, "audio/wav");
  const std::string& wav = file.content;
  // 44 header bytes and two for each of the 1600 samples. It is an ASSERT because the reads below
  // index into the file without further checks.
  ASSERT_EQ(wav.size(), 44u + 3200u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own tag and size field: 3244 - 8 = 3236.
  EXPECT_EQ(u32_at(wav, 4), 3236u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(wav, 16), 16u);
  EXPECT_EQ(u16_at(wav, 20), 1u);
  EXPECT_EQ(u16_at(wav, 22), 1u);
  EXPECT_EQ(u32_at(wav, 24), 16000u);
  // Bytes per second: 16000 samples of one channel with 2 bytes each.
  EXPECT_EQ(u32_at(wav, 28), 32000u);
  EXPECT_EQ(u16_at(wav, 32), 2u);
  EXPECT_EQ(u16_at(wav, 34), 16u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32_at(wav, 40), 3200u);
  EXPECT_EQ(static_cast<int16_t>(u16_at(wav, 44)), 32767);
  EXPECT_EQ(static_cast<int16_t>(u16_at(wav, 46)), -32767);
  EXPECT_EQ(static_cast<int16_t>(u16_at(wav, 48)), 16383);
  EXPECT_EQ(static_cast<int16_t>(u16_at(wav, 50)), 0);
  // Starts at 4, as the samples replaced above would not match the plain formula: 1.5 is clamped
  // and NaN has no integer value.
  for (size_t i = 4; i < audio.size(); ++i) {
    ASSERT_EQ(static_cast<int16_t>(u16_at(wav, 44 + 2 * i)), static_cast<int16_t>(audio[i] * 32767.0f)) << i;
  }
  EXPECT_TRUE(rec.lines.empty());
}

TEST(CloudClient, RateLimitIsRetriedAfterDoublingWaits) {
  FakeCloud cloud;
  Recorder rec;
  const Answer limited = reply(429, R"({"error":"slow down"})");
  // The text has spaces around it to show that an answer after retries is trimmed like a first
  // one.
  cloud.answer({limited, limited, limited, reply(200, R"({"text":"  after all  "})")});
  groq::GroqEngine client("k", cloud.base_url(), "m", rec.options());
  auto text = client.transcribe(testing_support::speech_samples(1600), "en");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "after all");
  EXPECT_EQ(cloud.seen().size(), 4u);
  // Each wait is twice the one before, three in all for four requests. The diagnostics below name
  // the same seconds.
  EXPECT_EQ(rec.waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s}));
  EXPECT_EQ(rec.lines, (std::vector<std::string>{"[tindrelow] cloud STT 429 rate-limited, retry in 1s",
                                                 "[tindrelow] cloud STT 429 rate-limited, retry in 2s",
                                                 "[tindrelow] cloud STT 429 rate-limited, retry in 4s"}));
}

TEST(CloudClient, FourthRateLimitIsTheError) {
  FakeCloud cloud;
  Recorder rec;
  // A single answer repeats, so however often the client tries, it sees 429.
  cloud.answer({reply(429, "{}")});
  groq::GroqEngine client("k", cloud.base_url(), "m", rec.options());
  auto r = client.transcribe(testing_support::speech_samples(1600), "en");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cloud STT: HTTP 429");
  EXPECT_EQ(cloud.seen().size(), 4u);
  // One fewer than the requests: after the fourth refusal the client gives up without another
  // wait.
  EXPECT_EQ(rec.waits.size(), 3u);
  EXPECT_EQ(rec.lines.size(), 3u);
}

TEST(CloudClient, OtherStatusesFailAtOnce) {
  FakeCloud cloud;
  Recorder rec;
  for (int status : {400, 401, 403, 404, 500, 503}) {
    SCOPED_TRACE(status);
    const size_t before = cloud.seen().size();
    // The body would be a valid result, so a client that ignored the status would return "not
    // this" instead of failing.
    cloud.answer({reply(status, R"({"text":"not this"})")});
    groq::GroqEngine client("k", cloud.base_url(), "m", rec.options());
    auto r = client.transcribe(testing_support::speech_samples(1600), "en");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cloud STT: HTTP " + std::to_string(status));
    // The server is shared by all rounds, so the difference counts: one request per status, also
    // for 500 and 503.
    EXPECT_EQ(cloud.seen().size(), before + 1);
  }
  EXPECT_TRUE(rec.waits.empty());
}

TEST(CloudClient, RedirectIsNotFollowed) {
  FakeCloud cloud;
  Recorder rec;
  // The target is this same server, and 307 keeps the method, so a followed redirect would be
  // recorded as a second POST.
  cloud.answer({redirect(307, cloud.base_url() + "/elsewhere")});
  groq::GroqEngine client("k", cloud.base_url(), "m", rec.options());
  auto r = client.transcribe(testing_support::speech_samples(1600), "en");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cloud STT: HTTP 307 (redirects are not followed)");
  ASSERT_EQ(cloud.seen().size(), 1u);
}

TEST(CloudClient, ResponseBodies) {
  FakeCloud cloud;
  Recorder rec;
  const struct {
    std::string body;
    bool ok;
    std::string result;  // the text, or the start of the error
  } cases[] = {
      {R"({"text":"  hello  "})", true, "hello"},
      {R"({})", true, ""},
      {R"({"text":5})", true, ""},
      {R"(["text"])", true, ""},
      {R"({"text":"caf\u00e9 \u3000"})", true, "caf\xc3\xa9"},
      {"<html>bad gateway</html>", false, "cloud STT: bad json: "},
      {std::string(5 << 20, ' '), false, "cloud STT: bad response: the response is larger than"},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so that a failure does not print the megabytes of the last case.
    SCOPED_TRACE(c.body.substr(0, 40));
    cloud.answer({reply(200, c.body)});
    groq::GroqEngine client("k", cloud.base_url(), "m", rec.options());
    auto r = client.transcribe(testing_support::speech_samples(1600), "auto");
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error());
    if (c.ok) {
      EXPECT_EQ(*r, c.result);
    } else {
      EXPECT_TRUE(r.error().starts_with(c.result)) << r.error();
    }
  }
}

TEST(CloudClient, ServerThatNeverAnswersHitsTheTimeLimit) {
  FakeCloud cloud;
  Recorder rec;
  cloud.answer({hang()});
  // 300 ms lies far below the 20 seconds the server holds the request, so it is the client's own
  // limit that ends the call.
  groq::GroqEngine client("k", cloud.base_url(), "m", rec.options(300ms));
  auto r = client.transcribe(testing_support::speech_samples(1600), "en");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("cloud STT: Timeout was reached")) << r.error();
  // A transport error is not retried. On a loaded machine the limit can pass before the server
  // has read the whole request, so it may have seen none.
  EXPECT_TRUE(rec.waits.empty());
  EXPECT_LE(cloud.seen().size(), 1u);
}

TEST(CloudClient, NoServerIsATransportError) {
  int port = 0;
  {
    // Starting a server and letting it go yields a port that was free a moment ago, so the
    // connection is refused unless another program takes it in between.
    FakeCloud gone;
    port = gone.port();
  }
  Recorder rec;
  groq::GroqEngine client("k", "http://127.0.0.1:" + std::to_string(port) + "/v1", "m", rec.options());
  auto r = client.transcribe(testing_support::speech_samples(1600), "en");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("cloud STT: Couldn't connect to server")) << r.error();
}

TEST(CloudClient, KeyTravelsOnlyOverTlsOrToThisComputer) {
  FakeCloud cloud;
  Recorder rec;
  const auto audio = testing_support::speech_samples(1600);
  // The scheme is compared without regard to case, but the message shows the host as typed. ftp is
  // refused even for this computer, so being local excuses only plain http. An address without a
  // scheme is reported as malformed, with details that are not compared.
  const struct {
    std::string base;
    std::string error;  // empty: allowed (the request is made)
  } cases[] = {
      {"http://192.0.2.7/openai/v1",
       "cloud STT: refusing to send the API key without TLS to 192.0.2.7 \xe2\x80\x94 use an https:// base URL"},
      {"HTTP://Example.TEST/v1",
       "cloud STT: refusing to send the API key without TLS to Example.TEST \xe2\x80\x94 use an https:// base URL"},
      {"ftp://127.0.0.1/v1", "cloud STT: unsupported base URL scheme \"ftp\" \xe2\x80\x94 use an https:// base URL"},
      {"api.example.test/v1", "cloud STT: bad base URL: "},
      {"http://localhost:" + std::to_string(cloud.port()) + "/v1", ""},
      {"http://127.0.0.1:" + std::to_string(cloud.port()) + "/v1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    const size_t before = cloud.seen().size();
    // The shorter limit of 2 seconds bounds the cases in which a request is really made.
    groq::GroqEngine client("k", c.base, "m", rec.options(2s));
    auto r = client.transcribe(audio, "en");
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(cloud.seen().size(), before + 1);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      // A refusal comes before any request, so the count must stand still.
      EXPECT_EQ(cloud.seen().size(), before);
    }
  }
}

TEST(CloudClient, KeyWithControlCharactersIsRefusedBeforeSending) {
  FakeCloud cloud;
  Recorder rec;
  // A line break would end the Authorization line and start another header. One at the very end is
  // refused too, not trimmed. The length 4 keeps the zero byte in the third key, and \x7f shows
  // that DEL counts as a control character.
  for (const std::string& key : std::vector<std::string>{"sk-1\r\nX-Injected: yes", "sk-1\n", std::string("sk\0x", 4), "sk\x7f"}) {
    groq::GroqEngine client(key, cloud.base_url(), "m", rec.options());
    auto r = client.transcribe(testing_support::speech_samples(1600), "en");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cloud STT: the API key contains control characters \xe2\x80\x94 enter it again in Settings");
  }
  EXPECT_TRUE(cloud.seen().empty());
}

// Captures everything written to file descriptor 2 while alive.
class StderrCapture {
 public:
  StderrCapture() : path_(dir_ / "stderr.txt") {
    // Text still buffered belongs to the old target, so it is flushed before the switch.
    // Descriptor 2 stays open on the file after the fclose, because dup2 made it a separate copy.
    std::fflush(stderr);
    saved_ = dup(2);
    FILE* f = std::fopen(path_.c_str(), "w");
    dup2(fileno(f), 2);
    std::fclose(f);
  }
  std::string finish() {
    // Flushed while descriptor 2 still points at the file, or the last lines would be missing from
    // the result. Call it once: it puts the old target back and closes the saved copy.
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    std::ifstream in(path_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  // Declared before path_, which is built from it; members are initialised in this order.
  testing_support::TempDir dir_;
  std::filesystem::path path_;
  int saved_ = -1;
};

TEST(CloudClient, KeyNeverAppearsOnStandardErrorOrInErrors) {
  const std::string sentinel = "sk-SENTINEL-7f3a9c1e5b";
  FakeCloud cloud;
  std::vector<std::string> errors;
  StderrCapture capture;  // the diagnostics go to the real standard error here
  {
    // There is no Recorder in this test, as its sink would take the lines away from standard
    // error. The empty sleep still skips the waits.
    groq::Options quick;
    quick.timeout = 300ms;
    quick.sleep = [](std::chrono::milliseconds) {};
    auto run = [&](std::vector<Answer> answers, const std::string& base) {
      cloud.answer(std::move(answers));
      groq::GroqEngine client(sentinel, base, "m", quick);
      auto r = client.transcribe(testing_support::speech_samples(1600), "en");
      // Each run is meant to fail. A success is stored as empty text, which the loop at the end
      // rejects.
      errors.push_back(r.ok() ? "" : r.error());
    };
    // The order matters, since the echo case is looked up later as errors[2]. Between them the
    // runs put the key into a refusal's body, an unparsable answer and a redirect target, and also
    // cover a timeout, a refused address and a failed connection. The 429 run is the one that
    // writes retry lines.
    run({reply(401, sentinel)}, cloud.base_url());
    run({reply(429, "{}")}, cloud.base_url());
    run({echo_authorization()}, cloud.base_url());
    run({hang()}, cloud.base_url());
    run({redirect(302, "http://192.0.2.7/?key=" + sentinel)}, cloud.base_url());
    run({Answer{}}, "http://192.0.2.7/v1");
    run({Answer{}}, "http://127.0.0.1:1/v1");
    // Through the engine, which passes the client's errors on unchanged.
    cloud.answer({reply(403, "{}")});
    auto engine = engine::Engine::load_groq(sentinel, cloud.base_url(), "");
    ASSERT_TRUE(engine.ok());
    auto r = engine->transcribe(testing_support::speech_samples(1600), "en");
    errors.push_back(r.ok() ? "" : r.error());
  }
  const std::string err_text = capture.finish();
  // Shows that the capture worked; without it, an empty file would pass the next check as well.
  EXPECT_NE(err_text.find("cloud STT 429 rate-limited"), std::string::npos) << err_text;
  EXPECT_EQ(err_text.find(sentinel), std::string::npos) << err_text;
  // Seven direct runs and one through the engine.
  ASSERT_EQ(errors.size(), 8u);
  for (const auto& e : errors) {
    EXPECT_FALSE(e.empty());
    EXPECT_EQ(e.find(sentinel), std::string::npos) << e;
    // Also catches a key that was cut short, for instance by an error that quotes only part of the
    // answer.
    EXPECT_EQ(e.find("SENTINEL"), std::string::npos) << e;
  }
  // The echo case really carried the key back: it was caught, not absent.
  EXPECT_NE(errors[2].find("[key]"), std::string::npos) << errors[2];
}

TEST(CloudEngine, LengthFloorAndNonSpeechRemoval) {
  FakeCloud cloud;
  cloud.answer({reply(200, R"({"text":" [music] hello (laughs) world "})")});
  auto loaded = engine::Engine::load_groq("k", cloud.base_url(), "");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  engine::Engine e = std::move(loaded).value();
  EXPECT_EQ(e.kind(), engine::Engine::Kind::Groq);
  const auto audio = testing_support::speech_samples(1600);

  // One sample below the floor: 1599 is refused without a request, and 1600, a tenth of a second
  // at 16000 per second, goes through below.
  auto short_one = e.transcribe(std::span(audio).first(1599), "en");
  ASSERT_FALSE(short_one.ok());
  EXPECT_EQ(short_one.error(), "utterance too short");
  EXPECT_TRUE(cloud.seen().empty());

  auto text = e.transcribe(audio, "en");
  ASSERT_TRUE(text.ok()) << text.error();
  // The parts in brackets and parentheses are gone, and the gap left by "(laughs)" has shrunk to a
  // single space.
  EXPECT_EQ(*text, "hello world");
  ASSERT_EQ(cloud.seen().size(), 1u);

  cloud.answer({reply(401, "{}")});
  auto failed = e.transcribe(audio, "en");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "cloud STT: HTTP 401");
}

}  // namespace
