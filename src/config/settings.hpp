#pragma once
// The user's choices: the settings record, its defaults and the file "settings.json".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace config {

using PairList = std::vector<std::pair<std::string, std::string>>;

PairList default_app_styles();

class CloudKeyVault;

struct Settings {
  std::string hotkey = "Ctrl+Shift+H";
  std::string mute_hotkey = "Ctrl+H";
  bool autostart = false;
  std::string dictation_mode = "toggle";
  std::optional<std::string> input_device;
  std::string language = "en";
  std::string engine = "auto";
  bool cleanup = true;
  std::optional<int32_t> bar_x;
  std::optional<int32_t> bar_y;
  PairList dictionary = {{"tyndrelow", "Tindrelow"}};
  std::string groq_api_key;
  std::string cloud_base_url;
  std::string cloud_model;
  PairList snippets = {{"sign off", "Best,\\nSam"}, {"my email", "sam@example.com"}};
  float auto_stop_silence_secs = 2.0f;
  bool whisper_fast = false;
  bool whisper_accuracy = false;
  bool ai_format = false;
  std::string ai_provider = "ollama";
  std::string ollama_model = "llama3.2:3b";
  PairList app_styles = default_app_styles();
  PairList custom_styles;

  // Reads "settings.json" in the data directory; never fails (defaults on any problem).
  // The cloud key comes from the keychain; a key still found in an older file is moved there.
  // A file that exists but cannot be read as settings is moved aside before anything could
  // overwrite it (see set_aside_unreadable); where it went is put in `kept_as` when given.
  static Settings load(const std::filesystem::path& data_dir, std::optional<std::filesystem::path>* kept_as = nullptr);
  static Settings load(const std::filesystem::path& data_dir, CloudKeyVault& vault,
                       std::optional<std::filesystem::path>* kept_as = nullptr);

  // Stores the cloud key in the keychain and writes every other field through
  // settings.json.tmp renamed onto settings.json. Call with the settings lock held.
  tindrelow::Status save(const std::filesystem::path& data_dir) const;
  tindrelow::Status save(const std::filesystem::path& data_dir, CloudKeyVault& vault) const;

  bool operator==(const Settings&) const = default;
};

// The file's text: 22 members (no cloud key), two-space indent, no trailing newline.
std::string settings_file_text(const Settings& s);

// The record as JSON with all 23 members in declaration order (the `get_settings` answer).
tindrelow::Json settings_json(const Settings& s);

// The strict settings reader: object form or positional form; nullopt when the text is invalid.
std::optional<Settings> parse_settings(std::string_view text);

// Renames a settings file that could not be read to "settings.json.invalid" beside it, or, when
// that name is taken by an earlier one, to the first free "settings.json.invalid.1", ".2", ...
// Answers the new path, or the I/O error's text.
tindrelow::Result<std::filesystem::path> set_aside_unreadable(const std::filesystem::path& file);

// A pair list as JSON (array of two-element arrays).
tindrelow::Json pairs_json(const PairList& pairs);

}  // namespace config
