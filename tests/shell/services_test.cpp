// Shell services that need no display: single-instance hand-over (same user only), launch at
// login as an XDG autostart entry, and the built-in commands behind the grant gate.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "common/fs.hpp"
#include "shell/autostart.hpp"
#include "shell/builtins.hpp"
#include "shell/single_instance.hpp"
#include "support/temp_dir.hpp"
#include "ui/web_assets.hpp"

namespace {

namespace fs = std::filesystem;
using shell::HandOver;
using shell::InstanceLock;
using Strings = std::vector<std::string>;

// Mode 0700 is needed because claim turns down a directory that others may enter. A umask can only
// take permissions away, so it cannot open the directory further.
fs::path private_dir(const testing_support::TempDir& t) {
  fs::path d = t.path() / "instance";
  ::mkdir(d.c_str(), 0700);
  return d;
}

TEST(SingleInstance, SecondLaunchHandsOverToTheFirst) {
  testing_support::TempDir t;
  const fs::path dir = private_dir(t);
  auto first = InstanceLock::claim(dir, {{"first"}, "/"});
  ASSERT_TRUE(first.ok()) << first.error();
  // A successful claim has two outcomes in one variant: a lock for the running instance, or
  // HandedOver for a launch that passed its message on. The pointer looks into first, which must
  // therefore stay alive while lock is used.
  auto* lock = std::get_if<std::unique_ptr<InstanceLock>>(&*first);
  ASSERT_TRUE(lock && *lock);
  EXPECT_FALSE((*lock)->accept_one());  // nobody waiting

  // The second launch blocks until the running instance takes its message.
  const HandOver second{{"--flag", "two words", "ünï"}, "/tmp/x"};
  // Written by the launcher thread and read here only after join, so it needs no lock of its own.
  std::optional<tindrelow::Result<InstanceLock::Claim>> result;
  // Claim waits for the other side to take the message, so calling it on this thread would block
  // before accept_one below could ever run.
  std::thread launcher([&] { result.emplace(InstanceLock::claim(dir, second)); });
  std::optional<HandOver> got;
  // Polls because accept_one returns empty at once when nobody is waiting. 200 rounds of 10 ms
  // allow the second launch about two seconds to connect.
  for (int i = 0; i < 200 && !got; ++i) {
    got = (*lock)->accept_one();
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Comes before the assertions, because a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  launcher.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, second);
  ASSERT_TRUE(result && result->ok());
  EXPECT_TRUE(std::holds_alternative<InstanceLock::HandedOver>(**result));

  // Once the first has gone, the next launch becomes the running instance.
  lock->reset();
  // The empty hand-over is enough here, since there is no running instance left to receive it.
  auto next = InstanceLock::claim(dir, {});
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceLock>>(*next));
}

// Covers three barriers: the user on the other end of the socket, the state of the directory, and
// the form of the message. The first needs a second user and runs only as root; the other checks
// run for any user.
TEST(SingleInstance, RefusesOtherUsersAndSharedDirectories) {
  testing_support::TempDir t;
  const fs::path dir = private_dir(t);
  auto first = InstanceLock::claim(dir, {});
  ASSERT_TRUE(first.ok());
  auto& lock = std::get<std::unique_ptr<InstanceLock>>(*first);

  // Changing to another user needs root. Without it this block is skipped and the test goes on
  // with the directory checks.
  if (::getuid() == 0) {
    // Another user who reaches the socket (the directory opened up) is not listened to.
    ::chmod(t.path().c_str(), 0755);
    ::chmod(dir.c_str(), 0755);
    ::chmod((dir / InstanceLock::kSocketName).c_str(), 0666);
    // The child leaves through _exit on each path, so it runs neither the test framework's exit
    // work nor the destructor that would delete the parent's temporary directory.
    pid_t child = ::fork();
    if (child == 0) {
      // The exit codes name the step that ended the child: 3 for changing the user, 4 for
      // connecting, 5 for getting a reply. The parent accepts 0 alone.
      if (::setuid(65534) != 0) ::_exit(3);
      ::signal(SIGPIPE, SIG_IGN);  // the running instance may hang up before we finish writing
      // claim refuses the directory (not the user's own); talk to the socket directly.
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::string p = (dir / InstanceLock::kSocketName).string();
      // The extra byte carries the terminating zero, so the path has to be shorter than sun_path.
      std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
      // The newline marks the end of the message on the stream, so the other side has a complete
      // hand-over to judge and the refusal cannot be put down to a message cut short.
      std::string msg = shell::encode_hand_over({{"evil"}, "/"}) + "\n";
      (void)::write(fd, msg.data(), msg.size());
      char reply[8] = {};
      // Blocks until the running instance replies or hangs up. End of stream and a read error both
      // count as a refusal, because only received bytes would be an acknowledgement.
      ssize_t n = ::read(fd, reply, sizeof reply);
      ::_exit(n > 0 ? 5 : 0);  // no acknowledgement expected
    }
    std::optional<HandOver> got;
    // The parent has to keep calling accept_one while the child runs, or the child would wait in
    // read for good. WNOHANG keeps waitpid from blocking this loop, which lasts about one second
    // at most.
    for (int i = 0; i < 100; ++i) {
      if ((got = lock->accept_one())) break;
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        // Marks the child as already collected, so the wait after the loop is skipped.
        child = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reached when the loop ran out of rounds or stopped on a hand-over. The child is still
    // collected, so no zombie process stays behind.
    if (child > 0) {
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    EXPECT_FALSE(got);
  }

  // A directory others may enter, or a link, is not used.
  ::chmod(dir.c_str(), 0755);
  // The first lock is still held, so with an accepted directory this claim would try to hand over.
  // An error instead shows that the directory is judged first.
  auto open_dir = InstanceLock::claim(dir, {});
  ASSERT_FALSE(open_dir.ok());
  EXPECT_NE(open_dir.error().find("is not a private directory of this user"), std::string::npos);
  fs::create_symlink(dir, t.path() / "link");
  EXPECT_FALSE(InstanceLock::claim(t.path() / "link", {}).ok());
  // One argument that is not a string spoils the whole message; decoding does not drop it and keep
  // the rest. Both bad inputs give an empty result and throw nothing.
  EXPECT_FALSE(shell::decode_hand_over(R"({"args":[1],"cwd":"/"})"));
  EXPECT_FALSE(shell::decode_hand_over("not json"));
}

// Follows one entry from absent to written, rewritten and removed, then covers the refusals and
// the quoting rule on its own. The temporary directory stands in for the user's config home, so
// the real autostart folder is untouched.
TEST(Autostart, EntryIsWrittenAndRemoved) {
  testing_support::TempDir t;
  shell::XdgAutostart a(t.path(), "dev.tindrelow.desktop.dictate", "Tindrelow", "/opt/My Apps/tindrelow%1", {});
  EXPECT_EQ(a.entry_path(), t.path() / "autostart" / "dev.tindrelow.desktop.dictate.desktop");
  EXPECT_FALSE(*a.is_enabled());
  ASSERT_TRUE(a.enable().ok());
  EXPECT_TRUE(*a.is_enabled());
  auto text = tindrelow::read_file(a.entry_path());
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  // The program path shows two rules at once: the space forces quotes around it, and % is doubled
  // because a single % starts a field code in an Exec line. So tindrelow%1 is written as
  // tindrelow%%1.
  EXPECT_NE(text->find("\nExec=\"/opt/My Apps/tindrelow%%1\"\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\nName=Tindrelow\n"), std::string::npos);
  ASSERT_TRUE(a.enable().ok());  // again: same file
  ASSERT_TRUE(a.disable().ok());
  EXPECT_FALSE(fs::exists(a.entry_path()));
  EXPECT_TRUE(a.disable().ok());  // nothing to remove is fine

  // A config home that cannot hold the folder reports the system's text.
  ASSERT_TRUE(tindrelow::write_file(t.path() / "file", "x").ok());
  // The config home is a regular file here, so the autostart folder cannot be created beneath it,
  // whoever runs the test.
  shell::XdgAutostart blocked(t.path() / "file", "id", "Tindrelow", "/usr/bin/tindrelow", {});
  auto st = blocked.enable();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("launch at login: ", 0), 0u) << st.error();
  // Checks that a system error number is present without fixing which one, since that depends on
  // the call that failed.
  EXPECT_NE(st.error().find("(os error "), std::string::npos) << st.error();
  // A newline in the path would end the Exec line and turn the rest into a line of its own, so
  // enable refuses it. A relative path is refused as well.
  EXPECT_FALSE(shell::XdgAutostart(t.path(), "id", "T", "/bin/a\nb", {}).enable().ok());
  EXPECT_FALSE(shell::XdgAutostart(t.path(), "id", "T", "relative/path", {}).enable().ok());

  // Pairs of raw argument and written form. A space, a double quote, a dollar sign or a backslash
  // brings quotes, and the last three also get a backslash in front. A percent sign is doubled
  // without quotes. The empty argument becomes a quoted empty string, as it would otherwise vanish
  // from the line.
  const std::pair<const char*, const char*> quoting[] = {
      {"/usr/bin/tindrelow", "/usr/bin/tindrelow"},
      {"/a b", "\"/a b\""},
      {"/a\"b", "\"/a\\\"b\""},
      {"/a$b", "\"/a\\$b\""},
      {"/a\\b", "\"/a\\\\b\""},
      {"/100%", "/100%%"},
      {"", "\"\""},
  };
  for (const auto& [in, out] : quoting) EXPECT_EQ(shell::desktop_exec_arg(in), out) << in;
}

// A built-in host that records what the commands asked for.
class Host final : public shell::BuiltinHost, public shell::ShellWindows {
 public:
  // Built from the embedded configuration, so the grants tested below are the program's own and
  // not a set made up for the test.
  app_config::Context ctx = *app_config::build_app_context(web_assets::embedded());
  // Filled in call order by the methods that act on something. The test compares it once at its
  // end, so a refused command that still reached the host would show up as an extra line.
  Strings log;

  const app_config::Context& context() override { return ctx; }
  shell::ShellWindows& windows() override { return *this; }
  void listen(const std::string& w, const std::string& e, uint64_t id) override {
    log.push_back("listen " + w + " " + e + " " + std::to_string(id));
  }
  void unlisten(const std::string& w, const std::string& e, uint64_t id) override {
    log.push_back("unlisten " + w + " " + e + " " + std::to_string(id));
  }
  void emit(const std::optional<std::string>& t, const std::string& e, std::string p) override {
    log.push_back("emit " + t.value_or("*") + " " + e + " " + p);
  }
  tindrelow::Status open_url(const std::string& u) override {
    log.push_back("open " + u);
    return {};
  }
  void exit(int code) override { log.push_back("exit " + std::to_string(code)); }
  tindrelow::Status restart() override { return tindrelow::err("restart: no"); }

  // windows
  std::vector<std::string> labels() override { return {"main", "bar", "guide"}; }
  tindrelow::Status start_dragging(std::string_view l) override {
    log.push_back("drag " + std::string(l));
    return {};
  }
  tindrelow::Result<lib::Position> outer_position(std::string_view) override { return lib::Position{3, 4}; }
  tindrelow::Result<lib::Position> inner_position(std::string_view) override { return lib::Position{3, 4}; }
  tindrelow::Result<lib::Size> inner_size(std::string_view) override { return lib::Size{560, 640}; }
  tindrelow::Result<double> scale_factor(std::string_view) override { return 2.0; }
  tindrelow::Result<std::string> title(std::string_view) override { return std::string("Tindrelow"); }
  tindrelow::Result<bool> is_focused(std::string_view) override { return true; }
  tindrelow::Result<bool> is_maximized(std::string_view) override { return false; }
  bool exists(std::string_view) override { return true; }
  tindrelow::Status show(std::string_view) override { return {}; }
  // Recorded because the test asks for a hide that must be refused. A line here would prove that
  // the call got past the gate.
  tindrelow::Status hide(std::string_view) override {
    log.push_back("hide");
    return {};
  }
  tindrelow::Status unminimize(std::string_view) override { return {}; }
  tindrelow::Status set_focus(std::string_view) override { return {}; }
  tindrelow::Result<bool> is_visible(std::string_view) override { return true; }
  tindrelow::Result<bool> is_minimized(std::string_view) override { return false; }
  tindrelow::Result<lib::Size> outer_size(std::string_view) override { return lib::Size{560, 640}; }
  tindrelow::Status set_outer_position(std::string_view, lib::Position) override { return {}; }
  tindrelow::Status set_always_on_top(std::string_view, bool) override { return {}; }
  tindrelow::Status set_visible_on_all_workspaces(std::string_view, bool) override { return {}; }
  // The position, size and scale are chosen here and come back in the primary_monitor answer; no
  // name is given, which the answer shows as null.
  tindrelow::Result<std::optional<lib::Monitor>> primary_monitor() override {
    return std::optional<lib::Monitor>{lib::Monitor{{0, 0}, {1920, 1080}, 1.0}};
  }
  tindrelow::Result<std::vector<lib::Monitor>> available_monitors() override {
    return std::vector<lib::Monitor>{};
  }
  void* native_window(std::string_view) override { return nullptr; }
  void on_close_requested(std::string_view, std::function<bool()>) override {}

  std::string call(const std::string& window, const std::string& name, const std::string& args) {
    std::string out = "<none>";
    lib::Call c;
    c.name = name;
    c.body = *tindrelow::parse_strict(args);
    c.window = window;
    // Refers to a local of this method, so the built-in commands have to answer before
    // handle_builtin returns.
    c.responder = lib::Responder([&](lib::Answer a) { out = a.ok ? a.json : "ERR:" + a.error; });
    shell::handle_builtin(*this, c, app_config::ExecutionContext::Local);
    return out;
  }
};

// The same host serves each call, and its log grows over the whole test. The window passed to call
// matters, since grants differ by window.
TEST(Builtins, GatedThenServed) {
  Host h;
  EXPECT_EQ(h.call("main", "plugin:app|version", "{}"), "\"0.1.27\"");
  EXPECT_EQ(h.call("guide", "plugin:app|name", "{}"), "\"Tindrelow\"");
  // The guide window may ask for the program's name but not hide a window, so the refusal comes
  // from the grant for this command and not from the window being unknown.
  EXPECT_EQ(h.call("guide", "plugin:window|hide", "{}"),
            "ERR:plugin:window|hide is not allowed for window \"guide\"");
  EXPECT_EQ(h.call("main", "plugin:global-shortcut|register", R"({"shortcut":"Ctrl+A"})"),
            "ERR:plugin:global-shortcut|register is not allowed for window \"main\"");
  EXPECT_EQ(h.call("bar", "plugin:window|outer_position", "{}"), R"({"x":3,"y":4})");
  EXPECT_EQ(h.call("bar", "plugin:window|primary_monitor", "{}"),
            R"({"name":null,"position":{"x":0,"y":0},"size":{"width":1920,"height":1080},"scaleFactor":1.0})");
  // The label in the arguments does not choose the window: the bar asks for main, yet the log at
  // the end has "drag bar", the window that made the call.
  EXPECT_EQ(h.call("bar", "plugin:window|start_dragging", R"({"label":"main"})"), "null");
  // Passes the gate but has no implementation here, so the text differs from a refusal by grant.
  EXPECT_EQ(h.call("main", "plugin:menu|append", "{}"), "ERR:plugin:menu|append is not offered by this shell");
  // The handler number doubles as the listener's id: 4 goes in, 4 is the answer, and unlisten
  // later names the same 4 as eventId.
  EXPECT_EQ(h.call("main", "plugin:event|listen", R"({"event":"tindrelow://state","handler":4})"), "4");
  // Decoding fails before the host is asked, so this call leaves no second listen line in the log.
  EXPECT_EQ(h.call("main", "plugin:event|listen", R"({"event":"tindrelow://state"})"),
            "ERR:invalid args `handler` for command `plugin:event|listen`: command plugin:event|listen missing "
            "required key handler");
  EXPECT_EQ(h.call("main", "plugin:event|unlisten", R"({"event":"tindrelow://state","eventId":4})"), "null");
  // The payload is an object in the call and reaches the host as compact JSON text, as the log
  // line for emit shows.
  EXPECT_EQ(h.call("main", "plugin:event|emit_to", R"({"target":"bar","event":"x","payload":{"a":1}})"), "null");
  EXPECT_EQ(h.call("guide", "plugin:opener|open_url", R"({"url":"https://ollama.com/"})"), "null");
  // The same address was allowed just before. Naming a program to open it with is a separate
  // permission, so this request is refused.
  EXPECT_EQ(h.call("guide", "plugin:opener|open_url", R"({"url":"https://ollama.com/","with":"firefox"})"),
            "ERR:not allowed to open the address https://ollama.com/ with firefox");
  EXPECT_EQ(h.call("guide", "plugin:opener|open_url", R"({"url":"file:///etc/passwd"})"),
            "ERR:not allowed to open the address file:///etc/passwd");
  EXPECT_EQ(h.call("main", "plugin:process|exit", R"({"code":3})"), "null");
  // Exact contents and order. Queries leave no line because their host methods do not log, and
  // refused calls leave none because they never reached the host.
  EXPECT_EQ(h.log, (Strings{"drag bar", "listen main tindrelow://state 4", "unlisten main tindrelow://state 4",
                            "emit bar x {\"a\":1}", "open https://ollama.com/", "exit 3"}));
}

}  // namespace
