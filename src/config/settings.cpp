/*
 * Converts the settings record to and from JSON and carries it between settings.json and the
 * keychain. Loading reads and parses the file, sets an unusable one aside, and takes the cloud key
 * from the vault; saving stores the key first and then writes the rest. build and kFields list the
 * same members in the same order, so a new setting has to be added to both as well as to the
 * struct.
 */
#include "config/settings.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "config/keychain.hpp"

namespace config {

using tindrelow::Json;

// The initial value of app_styles: a file without that key gets this list, while a file that has
// it, even as an empty array, replaces the list whole.
PairList default_app_styles() {
  return {
      {"outlook", "email"},  {"olk", "email"},        {"thunderbird", "email"},
      {"gmail", "email"},    {"whatsapp", "chat"},    {"slack", "chat"},
      {"telegram", "chat"},  {"teams", "chat"},       {"discord", "chat"},
      {"winword", "document"}, {"microsoft word", "document"}, {"notion", "document"},
      {"obsidian", "document"}, {"notepad", "document"}, {"wordpad", "document"},
      {"compose", "email"},  {"code", "code"},        {"devenv", "code"},
      {"jira", "ticket"},
  };
}

// Arrays rather than an object keep the order and any repeated first element:
// {{"a","1"},{"a","2"}} becomes [["a","1"],["a","2"]].
Json pairs_json(const PairList& pairs) {
  Json a = Json::array();
  for (const auto& [first, second] : pairs) a.push_back(Json::array({first, second}));
  return a;
}

namespace {

Json opt_string(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_int(const std::optional<int32_t>& v) { return v ? Json(*v) : Json(nullptr); }

// A silence length that is not finite would be written as null, which the reader refuses, and
// so would cost every saved setting at the next start. Keep its meaning with a finite value:
// "never" for +infinity, "off" for anything else.
float storable_secs(float secs) {
  if (std::isfinite(secs)) return secs;
  if (secs > 0) return std::numeric_limits<float>::max();
  // NaN compares false with 0, so it ends here together with -infinity.
  return 0.0f;
}

// Json keeps insertion order, so the order of these lines is the order of the members in the
// output. with_key decides whether the cloud key appears, in plain text, in its place after the
// dictionary.
Json build(const Settings& s, bool with_key) {
  Json j = Json::object();
  j["hotkey"] = s.hotkey;
  j["mute_hotkey"] = s.mute_hotkey;
  j["autostart"] = s.autostart;
  j["dictation_mode"] = s.dictation_mode;
  j["input_device"] = opt_string(s.input_device);
  j["language"] = s.language;
  j["engine"] = s.engine;
  j["cleanup"] = s.cleanup;
  j["bar_x"] = opt_int(s.bar_x);
  j["bar_y"] = opt_int(s.bar_y);
  j["dictionary"] = pairs_json(s.dictionary);
  if (with_key) j["groq_api_key"] = s.groq_api_key;
  j["cloud_base_url"] = s.cloud_base_url;
  j["cloud_model"] = s.cloud_model;
  j["snippets"] = pairs_json(s.snippets);
  j["auto_stop_silence_secs"] = tindrelow::f32_json(storable_secs(s.auto_stop_silence_secs));
  j["whisper_fast"] = s.whisper_fast;
  j["whisper_accuracy"] = s.whisper_accuracy;
  j["ai_format"] = s.ai_format;
  j["ai_provider"] = s.ai_provider;
  j["ollama_model"] = s.ollama_model;
  j["app_styles"] = pairs_json(s.app_styles);
  j["custom_styles"] = pairs_json(s.custom_styles);
  return j;
}

// --- the strict reader -------------------------------------------------------

bool read_string(const Json& v, std::string& out) {
  // Like the readers below, refuses a value of the wrong type without converting it, and leaves
  // out unchanged when it answers false.
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}
bool read_opt_string(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool read_opt_i32(const Json& v, std::optional<int32_t>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  // Must come before the signed test, which also accepts unsigned numbers: 18446744073709551615
  // read as int64_t would turn into -1 and pass the range check.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
    out = static_cast<int32_t>(u);
    return true;
  }
  // Parsed negative numbers arrive here: -2147483648 is accepted, -2147483649 is refused.
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max()) return false;
    out = static_cast<int32_t>(i);
    return true;
  }
  return false;  // fractions, exponents, everything else
}
bool read_f32(const Json& v, float& out) {
  if (!v.is_number()) return false;
  // A number beyond the float range has no float to convert to (the conversion would be
  // undefined): it is read as the largest float of its sign, which is also the nearest one.
  constexpr double kLargest = std::numeric_limits<float>::max();
  // The clamp also serves the largest float itself: its shortest decimal, 3.4028235e38, is
  // slightly above it as a double and is brought back to exactly that float.
  out = static_cast<float>(std::clamp(v.get<double>(), -kLargest, kLargest));
  return true;
}
bool read_pairs(const Json& v, PairList& out) {
  if (!v.is_array()) return false;
  // Pairs are gathered in a local list, so one bad element refuses the whole value and leaves out
  // untouched.
  PairList pairs;
  for (const auto& e : v) {
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string()) return false;
    pairs.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
  }
  out = std::move(pairs);
  return true;
}

// Field readers in declaration order; the positional form indexes this table.
struct Field {
  const char* key;
  // A plain function pointer: the lambdas in the table can convert to it only as long as they
  // capture nothing.
  bool (*read)(const Json&, Settings&);
};
// The order is part of the format: moving or inserting an entry changes which setting each element
// of a positional array sets. Index 0 is the hotkey, index 11 the cloud key.
const Field kFields[] = {
    {"hotkey", [](const Json& v, Settings& s) { return read_string(v, s.hotkey); }},
    {"mute_hotkey", [](const Json& v, Settings& s) { return read_string(v, s.mute_hotkey); }},
    {"autostart", [](const Json& v, Settings& s) { return read_bool(v, s.autostart); }},
    {"dictation_mode", [](const Json& v, Settings& s) { return read_string(v, s.dictation_mode); }},
    {"input_device", [](const Json& v, Settings& s) { return read_opt_string(v, s.input_device); }},
    {"language", [](const Json& v, Settings& s) { return read_string(v, s.language); }},
    {"engine", [](const Json& v, Settings& s) { return read_string(v, s.engine); }},
    {"cleanup", [](const Json& v, Settings& s) { return read_bool(v, s.cleanup); }},
    {"bar_x", [](const Json& v, Settings& s) { return read_opt_i32(v, s.bar_x); }},
    {"bar_y", [](const Json& v, Settings& s) { return read_opt_i32(v, s.bar_y); }},
    {"dictionary", [](const Json& v, Settings& s) { return read_pairs(v, s.dictionary); }},
    {"groq_api_key", [](const Json& v, Settings& s) { return read_string(v, s.groq_api_key); }},
    {"cloud_base_url", [](const Json& v, Settings& s) { return read_string(v, s.cloud_base_url); }},
    {"cloud_model", [](const Json& v, Settings& s) { return read_string(v, s.cloud_model); }},
    {"snippets", [](const Json& v, Settings& s) { return read_pairs(v, s.snippets); }},
    {"auto_stop_silence_secs", [](const Json& v, Settings& s) { return read_f32(v, s.auto_stop_silence_secs); }},
    {"whisper_fast", [](const Json& v, Settings& s) { return read_bool(v, s.whisper_fast); }},
    {"whisper_accuracy", [](const Json& v, Settings& s) { return read_bool(v, s.whisper_accuracy); }},
    {"ai_format", [](const Json& v, Settings& s) { return read_bool(v, s.ai_format); }},
    {"ai_provider", [](const Json& v, Settings& s) { return read_string(v, s.ai_provider); }},
    {"ollama_model", [](const Json& v, Settings& s) { return read_string(v, s.ollama_model); }},
    {"app_styles", [](const Json& v, Settings& s) { return read_pairs(v, s.app_styles); }},
    {"custom_styles", [](const Json& v, Settings& s) { return read_pairs(v, s.custom_styles); }},
};
constexpr size_t kFieldCount = sizeof kFields / sizeof kFields[0];
// Makes a change in the number of entries fail to compile until the count is updated here. It does
// not check their order or that build writes the same keys.
static_assert(kFieldCount == 23);

}  // namespace

std::string settings_file_text(const Settings& s) { return tindrelow::to_pretty(build(s, false)); }

Json settings_json(const Settings& s) { return build(s, true); }

// Starts from the defaults and overwrites only what the text gives: {} yields all defaults,
// {"cleanup": false} changes one field. Unknown keys are ignored, but a known key with a wrong
// type refuses the whole text.
std::optional<Settings> parse_settings(std::string_view text) {
  // A known key given twice makes the file invalid; unknown keys may repeat.
  std::vector<std::string> repeated;
  auto parsed = tindrelow::parse_strict(text, &repeated);
  if (!parsed) return std::nullopt;
  Settings s;
  if (parsed->is_object()) {
    for (const auto& key : repeated)
      for (const auto& f : kFields)
        if (key == f.key) return std::nullopt;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
      for (const auto& f : kFields) {
        if (it.key() == f.key) {
          if (!f.read(it.value(), s)) return std::nullopt;
          break;
        }
      }
    }
    return s;
  }
  if (parsed->is_array()) {
    // A shorter array leaves the remaining fields at their defaults, so ["F9"] sets only the
    // hotkey; a 24th element has no field and refuses the text.
    if (parsed->size() > kFieldCount) return std::nullopt;
    for (size_t i = 0; i < parsed->size(); ++i)
      if (!kFields[i].read((*parsed)[i], s)) return std::nullopt;
    return s;
  }
  return std::nullopt;
}

tindrelow::Result<std::filesystem::path> set_aside_unreadable(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  auto taken = [](const fs::path& p) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as taken too; rename would
    // otherwise replace it.
    return fs::exists(fs::symlink_status(p, ec));
  };
  fs::path target = file;
  target += ".invalid";
  for (int n = 1; taken(target); ++n) {
    // Rebuilt from the original name each time, or the suffixes would pile up as
    // ".invalid.invalid.1".
    target = file;
    target += ".invalid." + std::to_string(n);
  }
  if (::rename(file.c_str(), target.c_str()) != 0) return tindrelow::err(tindrelow::os_error_text(errno));
  return target;
}

Settings Settings::load(const std::filesystem::path& data_dir, std::optional<std::filesystem::path>* kept_as) {
  return load(data_dir, default_vault(), kept_as);
}

Settings Settings::load(const std::filesystem::path& data_dir, CloudKeyVault& vault,
                        std::optional<std::filesystem::path>* kept_as) {
  const std::filesystem::path file = data_dir / "settings.json";
  std::optional<Settings> from_file;
  std::string unreadable;  // why a file that is there gives no settings
  if (auto text = tindrelow::read_file(file)) {
    if (!tindrelow::is_valid_utf8(*text)) {
      unreadable = "not valid UTF-8";
    } else if (!(from_file = parse_settings(*text))) {
      unreadable = "not a valid settings record";
    }
  } else {
    std::error_code ec;
    // A failed read with nothing at that path is an ordinary first start: no message, just the
    // defaults. A dangling link does count as present.
    if (std::filesystem::exists(std::filesystem::symlink_status(file, ec))) unreadable = text.error();
  }
  if (!unreadable.empty()) {
    // The defaults are used from here on, and the first change would save them over the user's
    // file: keep it under a name of its own first.
    if (auto moved = set_aside_unreadable(file)) {
      tindrelow::log_line("settings.json could not be read (" + unreadable + "); kept it as " +
                          moved->filename().string() + " and started with the defaults");
      // Written only after a successful move; otherwise the caller's value stays as it was.
      if (kept_as) *kept_as = *moved;
    } else {
      tindrelow::log_line("settings.json could not be read (" + unreadable + ") nor moved aside (" + moved.error() +
                          "); started with the defaults");
    }
  }
  // Moving the record out does not empty the optional, so from_file still tells below whether the
  // file was read.
  Settings s = from_file ? std::move(*from_file) : Settings{};
  if (from_file && !s.groq_api_key.empty()) {
    // An older file kept the key in plain text: move it into the keychain, and drop it from the
    // file only once the keychain holds it (until then the file is the key's only home).
    if (vault.store(s.groq_api_key)) (void)s.save(data_dir, vault);
    // The save above offers the same key to the vault again, which skips it as already known. If
    // either step fails, the file still has the key and the next load tries again; this run uses
    // the key regardless.
    return s;
  }
  s.groq_api_key = vault.read();
  return s;
}

tindrelow::Status Settings::save(const std::filesystem::path& data_dir) const { return save(data_dir, default_vault()); }

tindrelow::Status Settings::save(const std::filesystem::path& data_dir, CloudKeyVault& vault) const {
  if (auto st = tindrelow::create_dirs(data_dir); !st) return st;
  // The key goes first: if the keychain refuses it, the file is not rewritten, and an older file
  // that still holds the key does not lose it. A vault that knows nothing yet passes even an empty
  // key on, which removes the item, so load has to come before save.
  if (auto st = vault.store(groq_api_key); !st) return st;
  const std::string text = settings_file_text(*this);
  return tindrelow::write_file_replacing(data_dir / "settings.json", data_dir / "settings.json.tmp", text);
}

}  // namespace config
