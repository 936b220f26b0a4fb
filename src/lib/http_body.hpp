#pragma once
// A blocking HTTP GET whose response body is read like a file: libcurl drives the transfer
// underneath while the caller pulls bytes, so a large body streams through a small buffer.
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace lib {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Something bytes are pulled from; a count of 0 is the end.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual tindrelow::Result<size_t> read(std::span<char> buffer) = 0;
};

class HttpBody : public ByteReader {
 public:
  struct Options {
    // A transfer that receives nothing (connection, headers or body) for this long fails.
    std::chrono::milliseconds stall_limit{std::chrono::seconds(30)};
    // Extra trust anchors (a PEM file) beside the system's; empty: the system's alone.
    std::string ca_file;
  };

  // Model hosts answer with redirects to their file stores; a few are plenty.
  static constexpr long kMaxRedirects = 5;

  // Sends the request and waits for the final response's headers. Up to kMaxRedirects redirects
  // are followed, to HTTPS addresses only (a redirect to plain HTTP fails); a proxy is taken from
  // the environment; TLS peers and host names are verified. The request carries no credentials,
  // none are read from files, and none go across a redirect. A transport failure gives the
  // client's error text; a status from 400 to 599 gives "http status: " and the code.
  static tindrelow::Result<std::unique_ptr<HttpBody>> get(const std::string& url, Options options);

  // A HEAD request whose first answer is returned as it is: a redirect is not followed (a file
  // store's signed address may be good for GET only). Failures as for get().
  struct Head {
    long status = 0;
    HttpHeaders headers;
  };
  static tindrelow::Result<Head> head(const std::string& url, Options options);

  ~HttpBody() override;
  HttpBody(const HttpBody&) = delete;
  HttpBody& operator=(const HttpBody&) = delete;

  long status() const;
  // The final response's header fields in arrival order, values as sent (leading blanks dropped).
  const HttpHeaders& headers() const;

  tindrelow::Result<size_t> read(std::span<char> buffer) override;

  struct State;

 private:
  explicit HttpBody(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace lib
