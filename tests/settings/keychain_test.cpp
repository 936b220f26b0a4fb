// The cloud key against a real Secret Service: a private D-Bus session with gnome-keyring.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "common/fs.hpp"
#include "config/keychain.hpp"
#include "config/settings.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

using config::Settings;
using testing_support::TempDir;

namespace {

// Returns what the command prints on standard output. The exit status is dropped and a failed
// popen also gives "", so callers judge by the text alone.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 256> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// SetUp starts the bus first and the keyring second, because the keyring needs the bus address
// from the environment. The variables are set in the test process itself, so they reach the forked
// daemon and each later command.
class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto root = tmp_.path();
    std::filesystem::create_directories(root / "home/.local/share");
    std::filesystem::create_directories(root / "run");
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    testing_support::write_session_bus_config(root / "bus.conf", root / "bus");
    // No service directories: nothing is started on demand, so a stopped keyring stays stopped.
    // The forked daemon keeps its standard output: send it to a file, or the pipe never ends.
    run("dbus-daemon --config-file=" + (root / "bus.conf").string() + " --fork --print-pid >" +
        (root / "bus.pid").string() + " 2>/dev/null");
    auto pid = tindrelow::read_file(root / "bus.pid");
    ASSERT_TRUE(pid && !pid->empty());
    // stoi stops at the newline after the digits: "1234\n" gives 1234.
    bus_pid_ = std::stoi(*pid);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "bus").string()).c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "home/.local/share").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    keyring_pid_ = ::fork();
    if (keyring_pid_ == 0) {
      int fds[2];
      if (::pipe(fds) != 0) ::_exit(1);
      // The unlock password goes in through standard input. Four bytes fit the pipe's buffer, so
      // the write cannot block without a reader, and closing the write end afterwards gives the
      // daemon its end of input.
      if (::write(fds[1], "test", 4) != 4) ::_exit(1);
      ::close(fds[1]);
      ::dup2(fds[0], 0);
      ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Up to 100 tries with 50 ms between them, so about 5 s of waiting. The return leaves SetUp as
    // soon as the name has an owner.
    for (int i = 0; i < 100; ++i) {
      if (run("dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner "
              "string:org.freedesktop.secrets 2>/dev/null")
              .find("true") != std::string::npos)
        return;
      ::usleep(50000);
    }
    FAIL() << "the Secret Service did not come up";
  }
  void TearDown() override {
    stop_keyring();
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
  }
  // Waiting for the exit means that the service is gone when this returns. Resetting the pid makes
  // TearDown's second call do nothing.
  void stop_keyring() {
    if (keyring_pid_ > 0) {
      ::kill(keyring_pid_, SIGTERM);
      ::waitpid(keyring_pid_, nullptr, 0);
      keyring_pid_ = -1;
    }
  }
  std::string lookup() { return run("secret-tool lookup service tindrelow account groq_api_key 2>/dev/null"); }

  TempDir tmp_;
  TempDir data_;
  // -1 means not started. It must not reach kill(), where -1 addresses every process the user may
  // signal.
  int bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

TEST_F(SecretService, OldFileKeyMovesIntoTheKeychainAndSurvivesAStoppedService) {
  ASSERT_TRUE(tindrelow::write_file(data_ / "settings.json", R"({"hotkey":"Alt+K","groq_api_key":"gsk_sentinel_1"})"));
  {
    config::CloudKeyVault vault(config::make_secret_service_store());
    Settings s = Settings::load(data_.path(), vault);
    EXPECT_EQ(s.groq_api_key, "gsk_sentinel_1");
    EXPECT_EQ(s.hotkey, "Alt+K");
  }
  EXPECT_EQ(lookup(), "gsk_sentinel_1");
  auto text = tindrelow::read_file(data_ / "settings.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("gsk_sentinel_1"), std::string::npos);
  // The file was written without a space after the colon, so finding one shows that loading
  // rewrote it.
  EXPECT_NE(text->find("\"hotkey\": \"Alt+K\""), std::string::npos);

  // A later start reads the key back from the keychain.
  {
    // A new vault, so the key cannot come from anything the first one held in memory.
    config::CloudKeyVault vault(config::make_secret_service_store());
    EXPECT_EQ(Settings::load(data_.path(), vault).groq_api_key, "gsk_sentinel_1");
  }

  // With the service stopped: the key reads as empty, other settings still save, a new key fails.
  stop_keyring();
  config::CloudKeyVault vault(config::make_secret_service_store());
  Settings s = Settings::load(data_.path(), vault);
  EXPECT_EQ(s.groq_api_key, "");
  s.hotkey = "Alt+M";
  EXPECT_TRUE(s.save(data_.path(), vault));
  s.groq_api_key = "gsk_sentinel_2";
  auto st = s.save(data_.path(), vault);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("keychain"), std::string::npos) << st.error();
  EXPECT_EQ(st.error().find("gsk_sentinel_2"), std::string::npos);
  text = tindrelow::read_file(data_ / "settings.json");
  EXPECT_NE(text->find("\"hotkey\": \"Alt+M\""), std::string::npos);
  // The shared prefix covers both the old and the new key.
  EXPECT_EQ(text->find("gsk_sentinel"), std::string::npos);
}

}  // namespace
