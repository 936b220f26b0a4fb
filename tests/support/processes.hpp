#pragma once
// Child processes of the program tests: shell commands and programs started with extra
// environment variables.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

// Runs a shell command and returns what it printed, trailing newlines and spaces cut; its error
// output is dropped.
inline std::string shell_output(const std::map<std::string, std::string>& env, const std::string& cmd) {
  std::string full;
  for (const auto& [k, v] : env) full += "export " + k + "='" + v + "'; ";
  full += "{ " + cmd + "; } 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(full.c_str(), "r")) {
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Starts `argv` (found on PATH) with its output and errors appended to `output` and its input
// read from `input`; answers the child's process id.
inline pid_t spawn_with_env(const std::map<std::string, std::string>& env, const std::vector<std::string>& argv,
                            const std::filesystem::path& output = "/dev/null",
                            const std::string& input = "/dev/null") {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    int in = ::open(input.c_str(), O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Starts Xvfb on a display number that the server picks itself (-displayfd), so that tests
// started together never share one. Answers the server's process id and the display's name
// (":N"), or a pid of -1 when no server came up. The server never resets: by default it does so
// each time its last client leaves, and on a busy machine a client connecting during the reset
// (a window manager started right after a probe) is refused.
inline std::pair<pid_t, std::string> start_xvfb(const std::map<std::string, std::string>& env,
                                                const std::string& screen = "1280x800x24") {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, ""};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-screen", "0", screen.c_str(), "-nolisten",
             "tcp", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  char c;
  // The server writes the number and a line break once it accepts clients.
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (pid < 0 || number.empty()) {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    return {-1, ""};
  }
  return {pid, ":" + number};
}

// Writes the configuration of a private session bus listening on `socket`: anyone on it may own
// any name and see every message, as a test's stand-ins need; no service is started on demand.
inline void write_session_bus_config(const std::filesystem::path& conf, const std::filesystem::path& socket) {
  std::ofstream(conf) << R"(<busconfig><type>session</type><listen>unix:path=)"
                      << socket.string() << R"(</listen>
<auth>EXTERNAL</auth><policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>)";
}

// Ends a child: SIGTERM, and SIGKILL when it has not ended five seconds later.
inline void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace testing_support
