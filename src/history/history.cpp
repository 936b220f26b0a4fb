/*
 * Keeps dictated texts in a file of JSON lines that is read whole and rewritten whole for each new
 * entry. Recording reads the stored entries, appends one, drops the oldest beyond the limit and
 * replaces the file. Loading, recording and clearing hold the same mutex for their file work,
 * while searching works on a list the caller already has and touches no file.
 */
#include "history/history.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/unicode.hpp"

namespace history {

using tindrelow::Json;

namespace {

// Records and clears read, change and rewrite the whole file; two at once would lose entries.
std::mutex& file_mutex() {
  // Built on first use, which the language makes safe between threads. It orders the threads of
  // this process, not other processes.
  static std::mutex m;
  return m;
}

std::filesystem::path file_of(const std::filesystem::path& dir) { return dir / "history.jsonl"; }

std::string_view trim_ws(std::string_view s) {
  // Unicode white space is handled by the callers that need it; a line's own white space is ASCII.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string trim_unicode(std::string_view s) { return std::string(tindrelow::unicode::trim(s)); }

bool is_blank(std::string_view s) { return tindrelow::unicode::trim(s).empty(); }

uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 gives 0 instead of wrapping round to a huge unsigned number.
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Missing and Unreadable are kept apart for record, which may start a new file in the first case
// but must not overwrite in the second. To load both mean an empty list.
enum class ReadState { Missing, Unreadable, Ok };

ReadState read_entries(const std::filesystem::path& dir, std::vector<Entry>& out, std::string& why) {
  auto text = tindrelow::read_file(file_of(dir));
  if (!text) {
    why = text.error();
    std::error_code ec;
    bool exists = std::filesystem::exists(file_of(dir), ec);
    // If the existence check itself fails, the file counts as unreadable, so record does not
    // replace something that may still be there.
    return !exists && !ec ? ReadState::Missing : ReadState::Unreadable;
  }
  // One invalid byte sequence rejects the whole file, whereas a line that merely fails to parse is
  // skipped on its own.
  if (!tindrelow::is_valid_utf8(*text)) {
    why = "the file is not valid UTF-8";
    return ReadState::Unreadable;
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line normally has no newline after it, because record writes newlines only between
    // entries; the empty remainder then ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim_ws(line).empty()) continue;
    if (auto e = parse_line(line)) out.push_back(std::move(*e));
  }
  return ReadState::Ok;
}

}  // namespace

// The file's lines are built from this object too, so a key renamed here must also be known to
// parse_line, or stored entries would no longer load.
Json entry_json(const Entry& e) {
  Json j = Json::object();
  j["at"] = e.at;
  j["text"] = e.text;
  j["app"] = e.app;
  return j;
}

std::string entry_line(const Entry& e) { return tindrelow::to_compact(entry_json(e)); }

// Accepts two shapes: an object with "at" and "text" and perhaps "app", or an array in that order.
// For example, [5,"hi"] gives at 5, text "hi" and an empty app. Unknown object keys are ignored,
// but a wrong type or a negative time refuses the line.
std::optional<Entry> parse_line(std::string_view line) {
  std::vector<std::string> repeated;
  auto v = tindrelow::parse_strict(line, &repeated);
  if (!v) return std::nullopt;
  Entry e;
  if (v->is_object()) {
    // A repeated known key leaves it unclear which value was meant, so the line is refused;
    // repeats of other keys do no harm.
    for (const auto& key : repeated)
      if (key == "at" || key == "text" || key == "app") return std::nullopt;
    bool have_at = false, have_text = false;
    for (auto it = v->begin(); it != v->end(); ++it) {
      const auto& val = it.value();
      if (it.key() == "at") {
        if (!val.is_number_unsigned()) return std::nullopt;
        e.at = val.get<uint64_t>();
        have_at = true;
      } else if (it.key() == "text") {
        if (!val.is_string()) return std::nullopt;
        e.text = val.get<std::string>();
        have_text = true;
      } else if (it.key() == "app") {
        if (!val.is_string()) return std::nullopt;
        e.app = val.get<std::string>();
      }
    }
    if (!have_at || !have_text) return std::nullopt;
    return e;
  }
  if (v->is_array()) {
    if (v->size() < 2 || v->size() > 3) return std::nullopt;
    if (!(*v)[0].is_number_unsigned() || !(*v)[1].is_string()) return std::nullopt;
    e.at = (*v)[0].get<uint64_t>();
    e.text = (*v)[1].get<std::string>();
    if (v->size() == 3) {
      if (!(*v)[2].is_string()) return std::nullopt;
      e.app = (*v)[2].get<std::string>();
    }
    return e;
  }
  return std::nullopt;
}

std::vector<Entry> load(const std::filesystem::path& data_dir) {
  std::lock_guard lock(file_mutex());
  std::vector<Entry> out;
  std::string why;
  if (read_entries(data_dir, out, why) != ReadState::Ok) return {};
  return out;
}

void record(const std::filesystem::path& data_dir, const std::string& text, const std::string& app) {
  if (is_blank(text)) return;
  Entry entry{now_ms(), text, app};
  std::lock_guard lock(file_mutex());
  std::vector<Entry> entries;
  std::string why;
  // A missing file passes this check with an empty list, which is how the first entry comes to
  // create the file.
  if (read_entries(data_dir, entries, why) == ReadState::Unreadable) {
    // Rewriting would replace every stored entry with this one alone; leave the file for the user.
    tindrelow::log_line("history write failed: history.jsonl cannot be read (" + why + "); left unchanged");
    return;
  }
  entries.push_back(std::move(entry));
  // Newest entries stand last, so the surplus is cut from the front: 500 stored plus one new makes
  // 501, and the first one goes.
  if (entries.size() > kMaxEntries) entries.erase(entries.begin(), entries.end() - static_cast<long>(kMaxEntries));
  if (auto st = tindrelow::create_dirs(data_dir); !st) {
    tindrelow::log_line("history write failed: " + st.error());
    return;
  }
  std::string body;
  for (const auto& e : entries) {
    if (!body.empty()) body.push_back('\n');
    body += entry_line(e);
  }
  // Through a temporary file, so a crash mid-write leaves the old or the new history, never a torn one.
  if (auto st = tindrelow::write_file_replacing(file_of(data_dir), data_dir / "history.jsonl.tmp", body); !st)
    tindrelow::log_line("history write failed: " + st.error());
}

std::string lower(std::string_view text) { return tindrelow::unicode::to_lower(text); }

std::vector<Entry> search(const std::vector<Entry>& entries, std::string_view query) {
  // Query and text go through the same lower-casing, so case does not matter. A blank query leaves
  // an empty needle, which matches every entry.
  const std::string needle = lower(trim_unicode(query));
  std::vector<Entry> out;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (needle.empty() || lower(it->text).find(needle) != std::string::npos) out.push_back(*it);
  return out;
}

tindrelow::Status clear(const std::filesystem::path& data_dir) {
  // Without the lock, a clear could fall between a record's read and its rewrite, and the old
  // entries would come back.
  std::lock_guard lock(file_mutex());
  if (::unlink(file_of(data_dir).c_str()) != 0 && errno != ENOENT) return tindrelow::err(tindrelow::os_error_text(errno));
  return {};
}

}  // namespace history
