#pragma once
// The test build of the desktop program (tests/bar_display/bar_probe.cpp) and its control line:
// one request a line on its standard input, one answer a line on its standard output, its
// diagnostics in a file of the test's.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/processes.hpp"

namespace testing_support {

class PageProbe {
 public:
  // args: the probe's own arguments ("--desktop-services" for the desktop's services).
  PageProbe(const std::map<std::string, std::string>& env, const std::filesystem::path& log,
            const std::vector<std::string>& args = {}) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    std::vector<std::string> argv = {std::string(TINDRELOW_BINARY_DIR) + "/tests/bar_display/tindrelow_bar_probe"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) ::dup2(fd, 2);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> a;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~PageProbe() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    stop(pid_);
  }
  PageProbe(const PageProbe&) = delete;
  PageProbe& operator=(const PageProbe&) = delete;

  // The next line from the program, or "<timeout>".
  std::string line(std::chrono::milliseconds limit = std::chrono::seconds(45)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string out = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "<timeout>";
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      std::array<char, 4096> buf{};
      const ssize_t n = ::read(from_, buf.data(), buf.size());
      if (n <= 0) return "<closed>";
      buffer_.append(buf.data(), static_cast<size_t>(n));
    }
  }

  // The answer to one request; answers to earlier requests that timed out are passed over.
  std::string ask(const std::string& request) {
    const std::string id = std::to_string(++asked_);
    const std::string text = id + "\t" + request + "\n";
    if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "<write failed>";
    while (true) {
      const std::string got = line();
      if (got.rfind('<', 0) == 0) return got;
      if (got.rfind(id + " ", 0) == 0) return got.substr(id.size() + 1);
    }
  }

  // A page's answer (JSON text) to an async function body.
  std::string eval(const std::string& label, const std::string& body) {
    const std::string a = ask("eval\t" + label + "\t" + body);
    return a.rfind("ok ", 0) == 0 ? a.substr(3) : a;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
  uint64_t asked_ = 0;
};

}  // namespace testing_support
