// The two chat clients against real servers on 127.0.0.1: plain HTTP standing in for the local
// chat server, HTTPS with a test CA standing in for the cloud chat.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "format/chat.hpp"
#include "format/format.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The parts of a request that tests compare, copied out while the handler runs because the httplib
// request belongs to the server.
struct Seen {
  std::string method, path, body, content_type, authorization;
  // Kept apart from the value because get_header_value gives an empty string both for a missing
  // header and for an empty one.
  bool has_authorization = false;
};

// A server of the given kind on 127.0.0.1 with an ephemeral port, serving until destroyed.
template <class S>
class Server {
 public:
  // The arguments go straight to the httplib server: none for plain HTTP, certificate and key
  // paths for HTTPS. Binding happens on the calling thread, so the port is known before the
  // serving thread starts.
  template <class... A>
  explicit Server(A&&... args) : svr_(std::forward<A>(args)...) {
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    // Up to 500 pauses of 2 ms, about a second in all, give the listening loop time to start
    // before a test connects.
    for (int i = 0; i < 500 && !svr_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // stop() makes listen_after_bind return, which lets join finish. The join has to come before the
  // members go, since handlers still use the mutex and the list until then.
  ~Server() {
    svr_.stop();
    thread_.join();
  }

  // Answers `path` (POST and GET) with the status, content type and body, recording each request.
  void answer(const std::string& path, int status, const std::string& body,
              const std::string& type = "application/json") {
    // Status, body and type are captured by value: the handler runs later on a server thread, when
    // the arguments of answer() are gone.
    auto h = [this, status, body, type](const httplib::Request& rq, httplib::Response& rs) {
      // Recording comes before the response is filled in, so once a client holds its reply, seen()
      // already includes the request.
      record(rq);
      rs.status = status;
      rs.set_content(body, type.c_str());
    };
    svr_.Post(path, h);
    svr_.Get(path, h);
  }

  // For handlers that answer() cannot express, such as redirects and endless bodies. Requests to
  // those are not in seen() unless the handler calls record() itself.
  S& raw() { return svr_; }
  int port() const { return port_; }
  // Returns a copy made under the lock, because handlers append from the server's threads.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void record(const httplib::Request& rq) {
    std::lock_guard lock(mu_);
    seen_.push_back({rq.method, rq.path, rq.body, rq.get_header_value("Content-Type"),
                     rq.get_header_value("Authorization"), rq.has_header("Authorization")});
  }

 private:
  S svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// A socket listening on 127.0.0.1 at an ephemeral port; the port goes into `port`.
int listening_socket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves the port at 0, which asks the kernel to pick a free one at bind.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  // The chosen port is read back from the socket. It comes in network byte order, hence ntohs
  // below.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A listening socket that never accepts: connections complete, no answer ever comes.
class Silent {
 public:
  // The kernel finishes the TCP handshake for sockets waiting in the backlog, so a client gets
  // past connecting and then waits for a reply.
  Silent() { fd_ = listening_socket(port_); }
  ~Silent() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A server on 127.0.0.1 that answers every connection with the same bytes, whatever was asked,
// then closes it, or holds it open until the server goes when `hold` is set.
class Raw {
 public:
  // The socket is already listening when the thread starts, so a client may connect as soon as the
  // constructor returns.
  Raw(std::string reply, bool hold) : reply_(std::move(reply)), hold_(hold) {
    fd_ = listening_socket(port_);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listening socket down wakes the blocked accept with an error, which ends serve().
  // After the join nothing else touches held_, so it needs no lock, and the descriptor is closed
  // last so that its number cannot be reused while the thread might still pass it to accept.
  ~Raw() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  // Takes one connection at a time until accept fails, which is how the destructor ends the loop.
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // The request's head, then the answer.
      std::string got;
      char buf[4096];
      // The search covers everything received so far, so a blank line split across two reads is
      // still found. If the client closes early the loop ends and the reply is still tried;
      // MSG_NOSIGNAL keeps a broken connection from raising SIGPIPE and ending the test process.
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      if (hold_) {
        held_.push_back(c);
      } else {
        ::close(c);
      }
    }
  }
  std::string reply_;
  bool hold_;
  int fd_ = -1;
  int port_ = 0;
  // Connections kept open so that the client sees neither more bytes nor an end of stream.
  std::vector<int> held_;
  std::thread thread_;
};

// A port on which nothing listens.
int closed_port() {
  // Binding to port 0 finds a free port and closing releases it. As listen is not called, a
  // connection to it is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Replaces just the local base address; the other endpoints keep their defaults. The clients
// append paths such as /api/chat, so the base has no trailing slash.
format::Endpoints local_at(int port) {
  format::Endpoints e;
  e.ollama_base = "http://127.0.0.1:" + std::to_string(port);
  return e;
}

// Measured on the steady clock, so a change of the system time cannot upset the time limits
// checked below.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The quotes, line breaks and multi-byte letters in these two texts exercise JSON escaping: quotes
// and line breaks must arrive escaped, while UTF-8 bytes must arrive as they are.
const std::string kSystem = "System \"rules\"\n\xE2\x80\x94 ok";
const std::string kUser = "Rewrite\n<dictation>\nh\xC3\xA9llo\n</dictation>";

}  // namespace

TEST(LocalChat, DefaultEndpointsAreLoopbackAndTheCloudBase) {
  format::Endpoints e;
  EXPECT_EQ(e.ollama_base, "http://127.0.0.1:11434");
  EXPECT_EQ(e.groq_chat_url, "https://api.groq.com/openai/v1/chat/completions");
}

TEST(LocalChat, ExactRequestAndReply) {
  Server<httplib::Server> s;
  s.answer("/api/chat", 200, R"({"model":"m","message":{"role":"assistant","content":"Hi."},"done":true})");
  auto r = format::chat_ollama(local_at(s.port()), "llama3.2:3b", kSystem, kUser);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "Hi.");
  auto seen = s.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_FALSE(seen[0].has_authorization);
  // The body is compared byte for byte, so key order counts: keys are alphabetical at every level,
  // with content before role. A new request field breaks this test even if a server would accept
  // it.
  EXPECT_EQ(seen[0].body,
            "{\"keep_alive\":\"30m\",\"messages\":[{\"content\":\"System \\\"rules\\\"\\n\xE2\x80\x94 ok\",\"role\":"
            "\"system\"},{\"content\":\"Rewrite\\n<dictation>\\nh\xC3\xA9llo\\n</dictation>\",\"role\":\"user\"}],"
            "\"model\":\"llama3.2:3b\",\"options\":{\"temperature\":0.2},\"stream\":false}");
}

TEST(LocalChat, RepliesAndFailures) {
  struct C {
    std::string name;
    int status;
    std::string body;
    std::string want;  // "ok:" or a prefix the error must begin with, then text it must contain
    std::string contains;
  };
  // A 200 whose JSON has another shape counts as a success with empty text, while a body that is
  // not JSON, or holds bytes that are not UTF-8, is an error with its own prefix.
  const std::vector<C> table = {
      {"content", 200, R"({"message":{"content":"Hi.","role":"assistant"}})", "ok:Hi.", ""},
      {"no message", 200, R"({"done":true})", "ok:", ""},
      {"content not a string", 200, R"({"message":{"content":7}})", "ok:", ""},
      {"not an object", 200, R"([1,2])", "ok:", ""},
      {"401", 401, R"({"error":"no"})", "ollama: ", "401"},
      {"404", 404, R"({"error":"model not found"})", "ollama: ", "404"},
      {"500", 500, "oops", "ollama: ", "500"},
      {"not JSON", 200, "<html>hello</html>", "ollama: bad json: ", ""},
      {"invalid UTF-8", 200, "{\"message\":{\"content\":\"\xFF\xFE\"}}", "ollama: bad response: ", "UTF-8"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    Server<httplib::Server> s;
    s.answer("/api/chat", c.status, c.body);
    auto r = format::chat_ollama(local_at(s.port()), "m", "s", "u");
    // rfind with position 0 tests for a prefix. "ok:Hi." therefore expects success with the text
    // after the third character, "Hi.", and a bare "ok:" expects an empty text.
    if (c.want.rfind("ok:", 0) == 0) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value(), c.want.substr(3));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().rfind(c.want, 0), 0u) << r.error();
      // An empty string is found in any text, so rows without a `contains` check the prefix alone.
      EXPECT_NE(r.error().find(c.contains), std::string::npos) << r.error();
    }
  }
}

// A reply whose body breaks off after its headers is a body that could not be read, however the
// transfer was framed.
TEST(LocalChat, ABodyThatBreaksOffIsABadResponse) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  // Both bodies stop after 17 bytes: the first announced 100, the second a chunk of hex 20, which
  // is 32.
  for (const std::string& reply : {head + "Content-Length: 100\r\n\r\n{\"message\":{\"cont",
                                   head + "Transfer-Encoding: chunked\r\n\r\n20\r\n{\"message\":{\"cont"}) {
    SCOPED_TRACE(reply);
    // Without holding, the server closes after the partial reply, so the client meets the end of
    // the stream rather than its time limit.
    Raw s(reply, false);
    auto r = format::chat_ollama(local_at(s.port()), "m", "s", "u");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("ollama: bad response: ", 0), 0u) << r.error();
  }
}

TEST(LocalChat, ConnectionRefusedAndBodyCap) {
  auto refused = format::chat_ollama(local_at(closed_port()), "m", "s", "u");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("ollama: ", 0), 0u) << refused.error();

  Server<httplib::Server> s;
  // 5 << 20 is 5,242,880 spaces. Spaces alone are not JSON either, so the prefix matters: "bad
  // response" rather than "bad json" shows that the body was turned down before parsing.
  s.answer("/api/chat", 200, std::string(5u << 20, ' '));
  auto big = format::chat_ollama(local_at(s.port()), "m", "s", "u");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().rfind("ollama: bad response: ", 0), 0u) << big.error();
}

TEST(LocalChat, WarmUpRequest) {
  Server<httplib::Server> s;
  s.answer("/api/generate", 200, R"({"done":true})");
  format::warm_ollama(local_at(s.port()), "llama3.2:3b");
  auto seen = s.seen();
  // Checking straight after the call relies on warm_ollama returning once the server has handled
  // the request, not leaving it to the background.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/generate");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, R"({"keep_alive":"30m","model":"llama3.2:3b","prompt":""})");
  // Failures are silent and do not hang.
  format::warm_ollama(local_at(closed_port()), "m");
}

TEST(LocalChat, Probe) {
  {
    Server<httplib::Server> s;
    s.answer("/api/tags", 200, R"({"models":[]})");
    EXPECT_TRUE(format::ollama_available(local_at(s.port())));
    ASSERT_EQ(s.seen().size(), 1u);
    EXPECT_EQ(s.seen()[0].method, "GET");
  }
  {
    Server<httplib::Server> s;
    s.answer("/api/tags", 404, "not here", "text/plain");
    EXPECT_FALSE(format::ollama_available(local_at(s.port())));
  }
  // Only a success counts. Each answer is sent with a body announced and never sent: the probe
  // stops at the headers, so it hears the status before its time limit.
  struct Answer {
    const char* status_line;
    bool available;
  };
  // Any 2xx means available. The 302 carries a Location, yet must count as a failure and not be
  // followed.
  for (const Answer& a : {Answer{"HTTP/1.1 200 OK", true}, Answer{"HTTP/1.1 204 No Content", true},
                          Answer{"HTTP/1.1 302 Found", false}, Answer{"HTTP/1.1 304 Not Modified", false},
                          Answer{"HTTP/1.0 404 Not Found", false}, Answer{"HTTP/1.1 503 Service Unavailable", false}}) {
    SCOPED_TRACE(a.status_line);
    // Holding the connection open with 64 bytes still owed means that a probe waiting for the body
    // would run into its time limit and report the wrong result for the 200.
    Raw held(std::string(a.status_line) + "\r\nLocation: /elsewhere\r\nContent-Length: 64\r\n\r\n", true);
    EXPECT_EQ(format::ollama_available(local_at(held.port())), a.available);
  }
  {
    // A body that never ends is not waited for: the status is all the probe needs.
    Server<httplib::Server> s;
    s.raw().Get("/api/tags", [](const httplib::Request&, httplib::Response& rs) {
      // The provider returns true without calling done(), so one byte goes out every 100 ms for as
      // long as the client listens. A failed write returns false and ends the stream, which lets
      // the server shut down.
      rs.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return sink.write("[", 1);
      });
    });
    auto t = Clock::now();
    EXPECT_TRUE(format::ollama_available(local_at(s.port())));
    // The bound lies below the probe's 2 s limit, so a pass cannot come from a probe that sat out
    // its time.
    EXPECT_LT(seconds_since(t), 1.5);
  }
  auto t = Clock::now();
  EXPECT_FALSE(format::ollama_available(local_at(closed_port())));
  EXPECT_LT(seconds_since(t), 1.0) << "a refused connection must answer at once";

  Silent silent;
  t = Clock::now();
  EXPECT_FALSE(format::ollama_available(local_at(silent.port())));
  const double waited = seconds_since(t);
  // The lower bound shows that the probe really waited for a slow server instead of failing at
  // once; the upper one leaves slack for a busy machine.
  EXPECT_GE(waited, 1.5);
  EXPECT_LT(waited, 4.0) << "the probe must give up after its 2 s limit";
}

TEST(LocalChat, NeverGoesThroughAProxy) {
  Server<httplib::Server> s;
  s.answer("/api/chat", 200, R"({"message":{"content":"direct"}})");
  s.answer("/api/tags", 200, "{}");
  const int nowhere = closed_port();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(nowhere);
  for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) setenv(var, proxy.c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  auto r = format::chat_ollama(local_at(s.port()), "m", "s", "u");
  const bool probe = format::ollama_available(local_at(s.port()));
  // The environment is shared by the whole process. It is cleared before the assertions because a
  // failing ASSERT leaves the test at once and later tests would inherit the dead proxy.
  for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(var);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "direct");
  EXPECT_TRUE(probe);
}

// --- the cloud chat over HTTPS -----------------------------------------------------------

namespace {

// A CA and a certificate for 127.0.0.1 signed by it, and one no client trusts.
const testing_support::TestPki& pki() { return testing_support::TestPki::shared(); }

// Each test gets its own HTTPS server with an empty request list. If the certificates could not be
// made, the ASSERT in SetUp fails and the test body does not run.
class CloudChat : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki().ok()) << "openssl could not make the test certificates";
    // A proxy set in the developer's environment could otherwise divert the requests meant for
    // 127.0.0.1.
    for (const char* var : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(var);
    server_ = std::make_unique<Server<httplib::SSLServer>>(pki().path("server.pem").c_str(),
                                                           pki().path("server.key").c_str());
  }
  // Reads the port of the current server, so endpoints must be fetched again after server_ is
  // replaced.
  format::Endpoints at() const {
    format::Endpoints e;
    e.groq_chat_url = "https://127.0.0.1:" + std::to_string(server_->port()) + "/openai/v1/chat/completions";
    e.ca_file = pki().path("ca.pem");
    return e;
  }
  // Held by pointer because it is built only after the certificate check and swapped for a new one
  // in the table test; the server itself, with its mutex, cannot be moved.
  std::unique_ptr<Server<httplib::SSLServer>> server_;
};

}  // namespace

TEST_F(CloudChat, ExactRequestAndReply) {
  server_->answer("/openai/v1/chat/completions", 200,
                  R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"Hello."}}]})");
  auto r = format::chat_groq(at(), " sk-test", kSystem, kUser);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "Hello.");
  auto seen = server_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/openai/v1/chat/completions");
  EXPECT_EQ(seen[0].authorization, "Bearer  sk-test");  // the key as given, not trimmed
  EXPECT_EQ(seen[0].content_type, "application/json");
  // The caller passes no model, so the name here is the client's own choice. Unlike the local
  // request, temperature sits at the top level and there is no keep_alive or stream field.
  EXPECT_EQ(seen[0].body,
            "{\"messages\":[{\"content\":\"System \\\"rules\\\"\\n\xE2\x80\x94 ok\",\"role\":\"system\"},"
            "{\"content\":\"Rewrite\\n<dictation>\\nh\xC3\xA9llo\\n</dictation>\",\"role\":\"user\"}],"
            "\"model\":\"llama-3.1-8b-instant\",\"temperature\":0.2}");
}

TEST_F(CloudChat, RepliesAndFailures) {
  struct C {
    std::string name;
    int status;
    std::string body;
    std::string want;
    std::string contains;
  };
  // Same notation as the local table. In the last row the bad bytes (C3 must be followed by a
  // continuation byte, and 28 is not one) lie outside any message content, so the whole body is
  // checked and not just the text returned.
  const std::vector<C> table = {
      {"content", 200, R"({"choices":[{"message":{"content":"Yo."}}]})", "ok:Yo.", ""},
      {"empty choices", 200, R"({"choices":[]})", "ok:", ""},
      {"choices not an array", 200, R"({"choices":{"message":{"content":"x"}}})", "ok:", ""},
      {"no message", 200, R"({"choices":[{}]})", "ok:", ""},
      {"401", 401, R"({"error":{"message":"Invalid API Key"}})", "groq chat: ", "401"},
      {"404", 404, "{}", "groq chat: ", "404"},
      {"429 is not retried", 429, "{}", "groq chat: ", "429"},
      {"500", 500, "{}", "groq chat: ", "500"},
      {"not JSON", 200, "Bad Gateway", "groq chat: bad json: ", ""},
      {"invalid UTF-8", 200, "{\"choices\":[\"\xC3\x28\"]}", "groq chat: bad response: ", "UTF-8"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    // A new server per row starts with an empty request list, which the count of one below depends
    // on, and keeps the previous row's handler from answering.
    server_ = std::make_unique<Server<httplib::SSLServer>>(pki().path("server.pem").c_str(),
                                                           pki().path("server.key").c_str());
    server_->answer("/openai/v1/chat/completions", c.status, c.body);
    auto r = format::chat_groq(at(), "sk-test", "s", "u");
    if (c.want.rfind("ok:", 0) == 0) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value(), c.want.substr(3));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().rfind(c.want, 0), 0u) << r.error();
      EXPECT_NE(r.error().find(c.contains), std::string::npos) << r.error();
    }
    EXPECT_EQ(server_->seen().size(), 1u);  // exactly one request, whatever came back
  }
}

TEST_F(CloudChat, TlsIsVerifiedAndOnlyHttpsIsSpoken) {
  server_->answer("/openai/v1/chat/completions", 200, R"({"choices":[{"message":{"content":"x"}}]})");
  format::Endpoints untrusted = at();
  untrusted.ca_file = pki().path("other.pem");  // a CA that did not sign the server's certificate
  auto r = format::chat_groq(untrusted, "sk-test", "s", "u");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("groq chat: ", 0), 0u);

  // This server would answer with a valid reply, so a client willing to speak plain HTTP would
  // succeed here and leave a recorded request.
  Server<httplib::Server> plain;
  plain.answer("/openai/v1/chat/completions", 200, R"({"choices":[{"message":{"content":"x"}}]})");
  format::Endpoints http = at();
  http.groq_chat_url = "http://127.0.0.1:" + std::to_string(plain.port()) + "/openai/v1/chat/completions";
  auto p = format::chat_groq(http, "sk-test", "s", "u");
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(plain.seen().empty()) << "the key must never travel over plain HTTP";
  // Covers the first half too: the handshake with the wrong CA must fail before any request, and
  // with it the key, is sent.
  EXPECT_TRUE(server_->seen().empty());
}

TEST_F(CloudChat, RedirectsAreNotFollowed) {
  int followed = 0;
  server_->raw().Post("/openai/v1/chat/completions", [](const httplib::Request&, httplib::Response& rs) {
    // 307 keeps the method and body, so a client that followed it would POST to /elsewhere and
    // raise the counter.
    rs.status = 307;
    rs.set_header("Location", "/elsewhere");
  });
  server_->raw().Post("/elsewhere", [&](const httplib::Request&, httplib::Response& rs) {
    ++followed;
    rs.set_content(R"({"choices":[{"message":{"content":"x"}}]})", "application/json");
  });
  auto r = format::chat_groq(at(), "sk-test", "s", "u");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(followed, 0);
}

TEST_F(CloudChat, KeyNeverLeaks) {
  const std::string sentinel = "sk-SENTINEL-7f3a9c";
  server_->answer("/openai/v1/chat/completions", 401, R"({"error":"bad key"})");

  // Everything written to standard error or the log while the failures happen.
  testing_support::TempDir dir;
  const std::string err_path = (dir.path() / "stderr.txt").string();
  std::fflush(stderr);
  // Standard error is swapped at descriptor level, which also catches libraries that write to
  // descriptor 2 without going through stderr. The duplicate is what restores it later.
  const int saved = ::dup(2);
  const int file = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, 2);
  std::vector<std::string> logged;
  // The sink gets a view, so each line is copied into a string of its own.
  tindrelow::set_log_sink([&](std::string_view line) { logged.emplace_back(line); });

  std::vector<std::string> errors;
  // Keeps failures only, in call order. The count of five further down thus proves that every call
  // failed, and errors[2] and errors[3] are the two keys with control characters.
  auto collect = [&](const tindrelow::Result<std::string>& r) {
    if (!r.ok()) errors.push_back(r.error());
  };
  collect(format::chat_groq(at(), sentinel, "s", "u"));                      // 401
  format::Endpoints gone = at();
  gone.groq_chat_url = "https://127.0.0.1:" + std::to_string(closed_port()) + "/openai/v1/chat/completions";
  collect(format::chat_groq(gone, sentinel, "s", "u"));                      // refused
  collect(format::chat_groq(at(), sentinel + "\r\nX-Injected: 1", "s", "u"));  // header injection
  collect(format::chat_groq(at(), std::string("sk-\x01") + sentinel, "s", "u"));
  // The fallback of the rewrite logs the local error and returns the cloud's.
  format::ChatBackend chat{
      [](const std::string&, const std::string&, const std::string&) {
        return tindrelow::Result<std::string>(tindrelow::err("ollama: connection refused"));
      },
      [&](const std::string& k, const std::string& s, const std::string& u) { return format::chat_groq(at(), k, s, u); },
  };
  collect(format::format_text(chat, "ollama", "m", sentinel, "chat", std::nullopt, "text", {}));

  // The sink refers to local variables and must be removed before they go. This and the restoring
  // of standard error come before the first ASSERT, which could leave the test early. The flush
  // pushes buffered text into the file while descriptor 2 still points there.
  tindrelow::set_log_sink({});
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  std::ifstream in(err_path);
  std::stringstream captured;
  captured << in.rdbuf();

  ASSERT_EQ(errors.size(), 5u);
  for (const auto& e : errors) {
    EXPECT_EQ(e.find("SENTINEL"), std::string::npos) << e;
    EXPECT_EQ(e.rfind("groq chat: ", 0), 0u) << e;
  }
  EXPECT_NE(errors[2].find("control characters"), std::string::npos);
  EXPECT_NE(errors[3].find("control characters"), std::string::npos);
  for (const auto& l : logged) EXPECT_EQ(l.find("SENTINEL"), std::string::npos) << l;
  EXPECT_EQ(captured.str().find("SENTINEL"), std::string::npos) << captured.str();
  // The 401, the refusal skipped, the fallback's 401: the injected keys sent nothing.
  EXPECT_EQ(server_->seen().size(), 2u);
  for (const auto& s : server_->seen()) EXPECT_EQ(s.authorization, "Bearer " + sentinel);
}
