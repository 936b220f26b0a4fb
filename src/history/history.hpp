#pragma once
// The dictation history: "history.jsonl" in the data directory, one entry per line, newest last,
// at most 500 entries.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace history {

struct Entry {
  uint64_t at = 0;   // milliseconds since the Unix epoch
  std::string text;  // exactly as pasted
  std::string app;   // frontmost application's name, "" when none
  bool operator==(const Entry&) const = default;
};

constexpr size_t kMaxEntries = 500;

// Entries oldest first; a missing or unreadable file gives an empty list.
std::vector<Entry> load(const std::filesystem::path& data_dir);

// Appends one entry (nothing for blank text), keeping the newest 500. Failures are logged only.
void record(const std::filesystem::path& data_dir, const std::string& text, const std::string& app);

// Entries whose text contains the trimmed, lower-cased query (any case), newest first.
std::vector<Entry> search(const std::vector<Entry>& entries, std::string_view query);

// Deletes the file; a missing file is success.
tindrelow::Status clear(const std::filesystem::path& data_dir);

// One line of the file, and the reader of one line.
std::string entry_line(const Entry& e);
std::optional<Entry> parse_line(std::string_view line);

// {"at", "text", "app"} as JSON.
tindrelow::Json entry_json(const Entry& e);

// Full Unicode lower case (root locale).
std::string lower(std::string_view text);

}  // namespace history
