/*
 * Exercises a history of text entries stored as one JSON value per line in history.jsonl inside a
 * given directory. Most tests write through record, or plant a file by hand, then compare what
 * load returns with the raw bytes on disk. Since record rewrites the whole file, the later tests
 * cover what that puts at risk: parallel writers, undecodable content, a directory without write
 * permission and a process killed in the middle of a write. Each test that touches the disk has
 * its own temporary directory. Tests that capture log lines install a global sink and must remove
 * it again.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "history/history.hpp"
#include "support/temp_dir.hpp"

using history::Entry;
using testing_support::TempDir;

namespace {

// Returns the raw file content, so tests can check separators that load hides. A file that can't
// be read gives a marker that no expected content equals.
std::string file(const TempDir& d) {
  auto r = tindrelow::read_file(d / "history.jsonl");
  return r ? *r : std::string("<missing>");
}

std::vector<std::string> texts(const std::vector<Entry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.text);
  return out;
}

}  // namespace

TEST(History, RecordWritesCompactLinesOldestFirst) {
  TempDir d;
  history::record(d.path(), "first \"one\"", "Mail");
  history::record(d.path(), "zweite Zeile ✓\n", "");
  auto es = history::load(d.path());
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[0].text, "first \"one\"");
  EXPECT_EQ(es[0].app, "Mail");
  EXPECT_EQ(es[1].text, "zweite Zeile ✓\n");
  // Not strictly less, because two records made in quick succession may get the same timestamp.
  EXPECT_LE(es[0].at, es[1].at);
  EXPECT_GT(es[0].at, 1700000000000u);
  // Newlines separate the entries and do not end them: two entries make exactly one newline and
  // the file ends without one. The newline inside the second text is escaped, so it doesn't split
  // the line.
  const std::string want = history::entry_line(es[0]) + "\n" + history::entry_line(es[1]);
  EXPECT_EQ(file(d), want);
  EXPECT_EQ(history::entry_line({12, "a", "b"}), R"({"at":12,"text":"a","app":"b"})");
  // Non-ASCII letters are written as they are, while control characters such as the tab are
  // escaped.
  EXPECT_EQ(history::entry_line({1, "ü\t", ""}), "{\"at\":1,\"text\":\"ü\\t\",\"app\":\"\"}");
}

TEST(History, BlankTextWritesNothing) {
  TempDir d;
  history::record(d.path(), "   ", "App");
  // U+3000 is the ideographic space, so blank is decided by Unicode whitespace and not only by
  // ASCII.
  history::record(d.path(), "\t\n\u3000", "App");
  EXPECT_FALSE(std::filesystem::exists(d / "history.jsonl"));
}

TEST(History, KeepsTheNewest500) {
  TempDir d;
  std::string body;
  // Fills the file to the limit with t0 to t499. The next record makes 501 entries, so t0 is
  // dropped and t1 becomes the oldest.
  for (int i = 0; i < 500; ++i) {
    if (i) body += "\n";
    body += history::entry_line({static_cast<uint64_t>(i), "t" + std::to_string(i), ""});
  }
  ASSERT_TRUE(tindrelow::write_file(d / "history.jsonl", body));
  history::record(d.path(), "newest", "");
  auto es = history::load(d.path());
  ASSERT_EQ(es.size(), 500u);
  EXPECT_EQ(es.front().text, "t1");
  EXPECT_EQ(es.back().text, "newest");
}

TEST(History, LineReaderCases) {
  struct Case {
    const char* line;
    bool usable;
    Entry want;
  } cases[] = {
      {R"({"at":5,"text":"a","app":"X"})", true, {5, "a", "X"}},
      {R"({"text":"a","at":5})", true, {5, "a", ""}},
      {R"({"at":5,"text":"a","extra":[1,{}]})", true, {5, "a", ""}},
      {R"([7,"b"])", true, {7, "b", ""}},
      {R"([7,"b","Y"])", true, {7, "b", "Y"}},
      {R"({"at":-1,"text":"a"})", false, {}},
      {R"({"at":"5","text":"a"})", false, {}},
      {R"({"at":5.5,"text":"a"})", false, {}},
      {R"({"at":5})", false, {}},
      {R"({"text":"a"})", false, {}},
      {R"({"at":5,"text":"a","at":6})", false, {}},
      {R"({"at":5,"text":"a","app":null})", false, {}},
      {R"({"at":5,"text":"a"} x)", false, {}},
      {R"([7])", false, {}},
      {R"([7,"b","c","d"])", false, {}},
      {R"("text")", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto e = history::parse_line(c.line);
    ASSERT_EQ(e.has_value(), c.usable);
    if (e) {
      EXPECT_EQ(*e, c.want);
    }
  }
}

TEST(History, CrlfAndBlankLinesLoadAndAreWrittenBackClean) {
  TempDir d;
  // Mixes CRLF endings, an empty line, a line of spaces and one that isn't JSON. Loading must skip
  // the unusable lines and still return the entries on both sides of them.
  ASSERT_TRUE(tindrelow::write_file(d / "history.jsonl",
                                    "{\"at\":1,\"text\":\"a\",\"app\":\"\"}\r\n\r\n   \n"
                                    "garbage\n{\"at\":2,\"text\":\"b\",\"app\":\"\"}\r\n"));
  EXPECT_EQ(texts(history::load(d.path())), (std::vector<std::string>{"a", "b"}));
  history::record(d.path(), "c", "");
  auto es = history::load(d.path());
  // Recording rewrites everything, so the carriage returns, blank lines and garbage are gone and
  // three plain lines remain.
  EXPECT_EQ(file(d), history::entry_line(es[0]) + "\n" + history::entry_line(es[1]) + "\n" + history::entry_line(es[2]));
}

TEST(History, SearchIsCaseInsensitiveAndNewestFirst) {
  std::vector<Entry> es = {{1, "Hello World", "A"}, {2, "nothing", "WORLD"}, {3, "wORLDly ÄRGER", ""}};
  // The query is trimmed before matching, and only the text is searched: the second entry has
  // WORLD as its app and is not found.
  EXPECT_EQ(texts(history::search(es, "  WORLD  ")), (std::vector<std::string>{"wORLDly ÄRGER", "Hello World"}));
  // An empty query matches every entry, so the result is the whole list reversed.
  EXPECT_EQ(texts(history::search(es, "")), (std::vector<std::string>{"wORLDly ÄRGER", "nothing", "Hello World"}));
  // Case folding has to reach beyond ASCII for ä to match Ä.
  EXPECT_EQ(texts(history::search(es, "ärger")), (std::vector<std::string>{"wORLDly ÄRGER"}));
  EXPECT_TRUE(history::search(es, "absent").empty());
}

TEST(History, ClearAndClearWithoutFile) {
  TempDir d;
  // Nothing to delete counts as success.
  EXPECT_TRUE(history::clear(d.path()));
  history::record(d.path(), "x", "");
  EXPECT_TRUE(history::clear(d.path()));
  EXPECT_FALSE(std::filesystem::exists(d / "history.jsonl"));
  // A folder in the file's place cannot be deleted as a file: its error text comes back.
  std::filesystem::create_directory(d / "history.jsonl");
  // The child keeps the folder from being empty, so even a call that can remove empty directories
  // fails on it.
  std::filesystem::create_directory(d / "history.jsonl" / "x");
  auto st = history::clear(d.path());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("(os error "), std::string::npos);
}

TEST(History, ConcurrentRecordsLoseNothing) {
  TempDir d;
  // Each record reads the file, adds an entry and rewrites it. If two threads overlapped in that
  // sequence, the later rewrite would drop the other's entry. The 100 entries stay below the limit
  // of 500, so a lower count can't come from trimming.
  std::thread a([&] { for (int i = 0; i < 50; ++i) history::record(d.path(), "a" + std::to_string(i), ""); });
  std::thread b([&] { for (int i = 0; i < 50; ++i) history::record(d.path(), "b" + std::to_string(i), ""); });
  a.join();
  b.join();
  EXPECT_EQ(history::load(d.path()).size(), 100u);
}

// A file that exists but cannot be decoded must survive the next record: rewriting it would
// replace up to 500 entries with the new one alone.
TEST(History, UndecodableFileSurvivesARecord) {
  TempDir d;
  const std::string bad = "{\"at\":1,\"text\":\"caf\xE9\",\"app\":\"\"}";  // Latin-1, not UTF-8
  ASSERT_TRUE(tindrelow::write_file(d / "history.jsonl", bad));
  std::vector<std::string> logged;
  tindrelow::set_log_sink([&](std::string_view l) { logged.emplace_back(l); });
  history::record(d.path(), "new", "");
  // The sink refers to a local vector, so it must be removed before the test ends.
  tindrelow::set_log_sink(nullptr);
  EXPECT_EQ(file(d), bad);
  // Loading reports no error for such a file, it just returns no entries; the single log line
  // comes from the failed record.
  EXPECT_TRUE(history::load(d.path()).empty());
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("[tindrelow] history write failed: ", 0), 0u);
}

TEST(History, UnwritableDirectoryIsLogged) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  TempDir d;
  // Read and execute without write lets the directory be searched, but no file can be created in
  // it.
  std::filesystem::permissions(d.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  std::vector<std::string> logged;
  tindrelow::set_log_sink([&](std::string_view l) { logged.emplace_back(l); });
  history::record(d.path(), "x", "");
  tindrelow::set_log_sink(nullptr);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "[tindrelow] history write failed: Permission denied (os error 13)");
}

// A writer killed at any moment leaves a whole file: every line parses and the count only grows.
TEST(History, KilledWriterNeverLeavesATornFile) {
  TempDir d;
  const std::string big(20000, 'x');  // makes each rewrite long enough to be interrupted
  // The delay before the kill grows from 2 ms in the first round to 15.3 ms in the last, so the
  // signal lands at different points of a write. All rounds share one directory, so each new
  // writer starts from what the killed one left behind.
  for (int round = 0; round < 20; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child never leaves this loop. It ends only by the signal, so it can't return into the
      // test runner and run the remaining tests a second time.
      for (int i = 0;; ++i) history::record(d.path(), big + std::to_string(i), "");
    }
    ::usleep(static_cast<useconds_t>(2000 + round * 700));
    ::kill(pid, SIGKILL);
    // Waiting for the child ensures it is gone before the file is read.
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto text = tindrelow::read_file(d / "history.jsonl");
    if (!text) continue;  // killed before the first rename
    size_t lines = 0;
    std::string_view rest = *text;
    while (!rest.empty()) {
      // The last line has no newline after it. find then returns npos, substr takes everything
      // that is left, and the loop ends.
      size_t nl = rest.find('\n');
      ASSERT_TRUE(history::parse_line(rest.substr(0, nl))) << "torn line in round " << round;
      ++lines;
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    // load skips lines it can't use, so equal counts confirm that it kept every line parsed here.
    EXPECT_EQ(lines, history::load(d.path()).size());
  }
}
