/*
 * Checks how settings are read from and written to settings.json, and how the cloud key is kept
 * out of that file and in a keychain. Tests that load or save go through a Fixture, which joins a
 * temporary directory to a vault over an in-memory store; the others call the text and JSON
 * functions directly. The store's state is shared with the test, which can preset an item, switch
 * the keychain off or count writes while the vault owns the store. The order of load, switch and
 * save matters in the key tests, since what a save does with the key depends on what the vault
 * could read before.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "config/keychain.hpp"
#include "config/settings.hpp"
#include "support/temp_dir.hpp"

using config::Settings;
using testing_support::TempDir;

namespace {

// An in-memory keychain that can be switched off.
class MemoryStore : public config::SecretStore {
 public:
  // Kept outside the store because the vault takes ownership of the store itself; the test changes
  // and inspects this state through its own pointer.
  struct Shared {
    // No value means that the keychain holds no key.
    std::optional<std::string> item;
    bool down = false;
    // Counts accepted writes, clears included; a write refused while `down` is set is not counted.
    int writes = 0;
  };
  explicit MemoryStore(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  // Has three outcomes: an error when the keychain is off, success without a value when there is
  // no item, and success with the key. The first two must stay distinct, because an unreadable
  // keychain is not an empty one.
  tindrelow::Result<std::optional<std::string>> read() override {
    if (s_->down) return tindrelow::err("keychain unavailable");
    return s_->item;
  }
  // Writing an empty string removes the item, so an unintended write of "" would lose the stored
  // key.
  tindrelow::Status write(const std::string& v) override {
    if (s_->down) return tindrelow::err("keychain unavailable");
    ++s_->writes;
    if (v.empty()) s_->item.reset(); else s_->item = v;
    return {};
  }

 private:
  std::shared_ptr<Shared> s_;
};

// A file's text, or "<missing>".
std::string text_or_missing(const std::filesystem::path& p) {
  // The marker tells a missing file from an empty one, which gives "".
  auto r = tindrelow::read_file(p);
  return r ? *r : std::string("<missing>");
}

struct Fixture {
  TempDir dir;
  // Must be declared before `vault`: members are initialised in declaration order, and the vault's
  // store is built from this pointer.
  std::shared_ptr<MemoryStore::Shared> keychain = std::make_shared<MemoryStore::Shared>();
  config::CloudKeyVault vault{std::make_unique<MemoryStore>(keychain)};

  // A failed ASSERT returns from this function only; the calling test goes on with its failure
  // recorded.
  void write(const std::string& text) const { ASSERT_TRUE(tindrelow::write_file(dir / "settings.json", text)); }
  std::string file() const {
    auto r = tindrelow::read_file(dir / "settings.json");
    return r ? *r : std::string("<missing>");
  }
  Settings load() { return Settings::load(dir.path(), vault); }
};

// Read in binary and through stream buffer iterators, so that white space and line ends are kept.
// A file that cannot be opened gives "", which then fails the comparison.
std::string golden() {
  std::ifstream in(std::string(TINDRELOW_SOURCE_DIR) + "/tests/settings/default_settings.json", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Pins the default values, the key order and the formatting together: a change to one of them must
// be made in default_settings.json too.
TEST(SettingsFile, DefaultsWrittenByteForByte) {
  Fixture f;
  ASSERT_TRUE(Settings{}.save(f.dir.path(), f.vault));
  EXPECT_EQ(f.file(), golden());
  EXPECT_EQ(f.load(), Settings{});
}

// Loading has no side effect here: the file first appears with a save.
TEST(SettingsFile, NoFileGivesDefaultsAndWritesNothing) {
  Fixture f;
  EXPECT_EQ(f.load(), Settings{});
  EXPECT_FALSE(std::filesystem::exists(f.dir / "settings.json"));
}

TEST(SettingsFile, FirstSaveCreatesTheDirectory) {
  Fixture f;
  auto nested = f.dir / "a/b/c";
  ASSERT_TRUE(Settings{}.save(nested, f.vault));
  EXPECT_TRUE(std::filesystem::exists(nested / "settings.json"));
}

// The reader's accepted and refused forms. `check` inspects the loaded record; an invalid file
// gives the defaults.
TEST(SettingsFile, ReaderCases) {
  // An empty `check` marks an invalid file. The loop below tests the function object as a boolean
  // to choose between the two sets of expectations.
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const Settings&)> check;
  };
  const Settings d;
  auto defaults = [&](const Settings& s) { EXPECT_EQ(s, d); };
  // An invalid file: the defaults, and the file moved aside unchanged.
  const std::function<void(const Settings&)> invalid;
  const std::vector<Case> cases = {
      {"empty file", "", invalid},
      {"not json", "hello", invalid},
      {"byte-order mark", "\xEF\xBB\xBF{\"hotkey\":\"Alt+K\"}", invalid},
      {"trailing comma", "{\"hotkey\":\"Alt+K\",}", invalid},
      {"text after the object", "{\"hotkey\":\"Alt+K\"} x", invalid},
      {"white space around", " \t\r\n{\"hotkey\":\"Alt+K\"}\n\n", [](const Settings& s) { EXPECT_EQ(s.hotkey, "Alt+K"); }},
      {"empty object", "{}", defaults},
      {"only hotkey", "{\"hotkey\":\"Alt+K\"}",
       [&](const Settings& s) {
         // Compares the whole record, so a field missing from the file must have kept its default.
         Settings want;
         want.hotkey = "Alt+K";
         EXPECT_EQ(s, want);
       }},
      {"unknown key repeated", "{\"x\":1,\"x\":[{}],\"cleanup\":false}", [](const Settings& s) { EXPECT_FALSE(s.cleanup); }},
      {"known key twice", "{\"hotkey\":\"Alt+K\",\"hotkey\":\"Alt+J\"}", invalid},
      {"repeats inside an unknown value", "{\"x\":{\"a\":1,\"a\":2},\"cleanup\":false}",
       [](const Settings& s) { EXPECT_FALSE(s.cleanup); }},
      {"ill-formed unknown value", "{\"x\":[1,}", invalid},
      {"keys are case-sensitive", "{\"Hotkey\":\"Alt+K\"}", defaults},
      {"null string", "{\"language\":null}", invalid},
      {"null boolean", "{\"cleanup\":null}", invalid},
      {"null silence", "{\"auto_stop_silence_secs\":null}", invalid},
      {"null input device", "{\"input_device\":null,\"cleanup\":false}", [](const Settings& s) {
         EXPECT_FALSE(s.input_device);
         // The field after the null is read too, so null is accepted as "no device" and does not
         // end the reading. The other fields given null above make the file invalid.
         EXPECT_FALSE(s.cleanup);
       }},
      {"input device", "{\"input_device\":\"USB Mic\"}", [](const Settings& s) { EXPECT_EQ(s.input_device, "USB Mic"); }},
      {"bar_x fractional", "{\"bar_x\":10.5}", invalid},
      {"bar_x with exponent", "{\"bar_x\":1e2}", invalid},
      {"bar_x 10.0", "{\"bar_x\":10.0}", invalid},
      {"bar_x integer", "{\"bar_x\":10,\"bar_y\":-20}", [](const Settings& s) {
         EXPECT_EQ(s.bar_x, 10);
         EXPECT_EQ(s.bar_y, -20);
       }},
      {"bar_x range ends", "{\"bar_x\":-2147483648,\"bar_y\":2147483647}", [](const Settings& s) {
         // Both ends of the 32-bit range are accepted; the next two cases go one step past each
         // end, 2147483648 and -2147483649, and are refused.
         EXPECT_EQ(s.bar_x, INT32_MIN);
         EXPECT_EQ(s.bar_y, INT32_MAX);
       }},
      {"bar_x out of range", "{\"bar_x\":2147483648}", invalid},
      {"bar_y out of range", "{\"bar_y\":-2147483649}", invalid},
      {"silence integer", "{\"auto_stop_silence_secs\":3}", [](const Settings& s) { EXPECT_EQ(s.auto_stop_silence_secs, 3.0f); }},
      {"silence exponent", "{\"auto_stop_silence_secs\":2.5e-1}", [](const Settings& s) { EXPECT_EQ(s.auto_stop_silence_secs, 0.25f); }},
      {"silence as text", "{\"auto_stop_silence_secs\":\"2\"}", invalid},
      {"pair of three", "{\"dictionary\":[[\"a\",\"b\",\"c\"]]}", invalid},
      {"pair as one string", "{\"dictionary\":[\"ab\"]}", invalid},
      {"pair holding a number", "{\"snippets\":[[\"a\",1]]}", invalid},
      {"empty strings in a pair", "{\"dictionary\":[[\"\",\"\"]]}", [](const Settings& s) {
         EXPECT_EQ(s.dictionary, (config::PairList{{"", ""}}));
       }},
      {"empty pair list", "{\"app_styles\":[]}", [](const Settings& s) { EXPECT_TRUE(s.app_styles.empty()); }},
      {"boolean as number", "{\"autostart\":1}", invalid},
      {"top-level string", "\"x\"", invalid},
      {"top-level null", "null", invalid},
      {"positional five", "[\"A+B\",\"A+C\",true,\"continuous\",\"Mic\"]", [&](const Settings& s) {
         // An array fills the fields by position, and a short one is enough: five values set these
         // five fields and the rest keep their defaults.
         Settings want;
         want.hotkey = "A+B";
         want.mute_hotkey = "A+C";
         want.autostart = true;
         want.dictation_mode = "continuous";
         want.input_device = "Mic";
         EXPECT_EQ(s, want);
       }},
      {"positional wrong type", "[\"A+B\",false]", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, or a file moved aside by one case would already hold the
    // ".invalid" name in the next.
    Fixture f;
    f.write(c.text);
    const Settings s = f.load();
    if (c.check) {
      c.check(s);
      // A valid file without a key is not rewritten by loading, not even to normalise its white
      // space.
      EXPECT_EQ(f.file(), c.text);
      EXPECT_FALSE(std::filesystem::exists(f.dir / "settings.json.invalid"));
    } else {
      EXPECT_EQ(s, d);
      // The file is moved, not copied: its old name is free and the bytes are found unchanged
      // under the new one.
      EXPECT_EQ(f.file(), "<missing>");
      EXPECT_EQ(text_or_missing(f.dir / "settings.json.invalid"), c.text);
    }
  }
}

// The defaults of an invalid file are saved by the user's next change: the file they replace
// is kept beside it first, each under a name of its own, and the move is logged.
TEST(SettingsFile, AnInvalidFileIsKeptUnderAFreeNameBeforeAnythingIsSaved) {
  Fixture f;
  std::vector<std::string> lines;
  // The view does not own its text, so each line is copied into a string.
  tindrelow::set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  // Three ways to be invalid: cut off inside a string, well-formed JSON with text where a boolean
  // belongs, and a byte E9 that starts a UTF-8 sequence but is followed by a quote. The first two
  // are logged with the same reason, the third with its own.
  const std::string truncated = "{\n  \"hotkey\": \"Alt+K\",\n  \"mute_hotkey\": \"Al";
  const std::string wrong_type = "{\"hotkey\": \"Alt+K\", \"cleanup\": \"yes\"}";
  const std::string not_utf8 = "{\"hotkey\": \"Alt+\xE9\"}";
  std::vector<std::string> kept;
  for (const std::string& text : {truncated, wrong_type, not_utf8}) {
    f.write(text);
    // Declared anew in each round, so a path left from the round before cannot pass the check
    // below.
    std::optional<std::filesystem::path> kept_as;
    Settings s = Settings::load(f.dir.path(), f.vault, &kept_as);
    EXPECT_EQ(s, Settings{});
    ASSERT_TRUE(kept_as);
    kept.push_back(kept_as->filename().string());
    EXPECT_EQ(text_or_missing(*kept_as), text);
    EXPECT_EQ(f.file(), "<missing>");
    // The first change saves the defaults; the kept file stays as it was.
    s.cleanup = false;
    // This puts a settings.json back, which the next round overwrites with its own invalid text.
    ASSERT_TRUE(s.save(f.dir.path(), f.vault));
    EXPECT_EQ(text_or_missing(*kept_as), text);
  }
  tindrelow::set_log_sink({});
  // The first free name is taken: plain ".invalid", then ".1" and ".2", as the earlier files are
  // still there.
  EXPECT_EQ(kept, (std::vector<std::string>{"settings.json.invalid", "settings.json.invalid.1", "settings.json.invalid.2"}));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[tindrelow] settings.json could not be read (not a valid settings record); kept it as "
                       "settings.json.invalid and started with the defaults",
                       "[tindrelow] settings.json could not be read (not a valid settings record); kept it as "
                       "settings.json.invalid.1 and started with the defaults",
                       "[tindrelow] settings.json could not be read (not valid UTF-8); kept it as "
                       "settings.json.invalid.2 and started with the defaults"}));
  // The file saved from the defaults reads back; nothing is moved then.
  std::optional<std::filesystem::path> kept_as;
  EXPECT_FALSE(Settings::load(f.dir.path(), f.vault, &kept_as).cleanup);
  // The optional stays empty when the file was valid, which lets a caller tell whether something
  // was moved.
  EXPECT_FALSE(kept_as);
}

TEST(SettingsFile, PositionalFormWithAllFieldsAndOneTooMany) {
  Settings d;
  d.groq_api_key = "";
  // The order in which settings_json lists its fields is also the order of the positions, so
  // dropping the keys gives a full positional record.
  auto full = config::settings_json(d);
  tindrelow::Json arr = tindrelow::Json::array();
  for (auto& [k, v] : full.items()) arr.push_back(v);
  // A new setting changes this count, and with it the longest array the reader accepts.
  ASSERT_EQ(arr.size(), 23u);
  arr[0] = "Alt+Q";
  EXPECT_EQ(config::parse_settings(tindrelow::to_compact(arr))->hotkey, "Alt+Q");
  // The 24th value has no field to go to, and the whole record is refused instead of the surplus
  // being ignored.
  arr.push_back(true);
  EXPECT_FALSE(config::parse_settings(tindrelow::to_compact(arr)));
}

TEST(SettingsFile, SilenceWrittenAsShortestFloat) {
  // The text must be the shortest that reads back as the same float. Printed with double
  // precision, 0.1f would come out as 0.10000000149011612. Whole numbers keep ".0", and an
  // exponent has no plus sign.
  struct Case {
    float v;
    const char* text;
  } cases[] = {{2.0f, "2.0"}, {0.0f, "0.0"}, {3.0f, "3.0"}, {0.1f, "0.1"}, {0.7f, "0.7"}, {1e20f, "1e20"},
               {1.5e-7f, "1.5e-7"}, {123456.5f, "123456.5"}};
  for (const auto& c : cases) {
    Settings s;
    s.auto_stop_silence_secs = c.v;
    auto text = config::settings_file_text(s);
    // The comma and line end close the number; without them "2.0" would also match the start of a
    // longer one such as 2.05.
    EXPECT_NE(text.find(std::string("\"auto_stop_silence_secs\": ") + c.text + ",\n"), std::string::npos) << c.text;
    EXPECT_EQ(config::parse_settings(text)->auto_stop_silence_secs, c.v);
  }
}

// A silence too long for a float must not cost every other setting at the next start.
TEST(SettingsFile, NonFiniteSilenceKeepsTheFileReadable) {
  // JSON has no spelling for infinity or NaN, so the save must put a finite number in their place.
  for (float v : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                  std::numeric_limits<float>::quiet_NaN()}) {
    Fixture f;
    Settings s;
    s.hotkey = "Alt+Z";
    s.auto_stop_silence_secs = v;
    ASSERT_TRUE(s.save(f.dir.path(), f.vault));
    Settings back = f.load();
    EXPECT_EQ(back.hotkey, "Alt+Z");
    EXPECT_TRUE(std::isfinite(back.auto_stop_silence_secs));
    // Positive infinity must come back as a very large number, and the other two must not. For NaN
    // `v > 0` is false, so it too has to read back at or below 1e30.
    EXPECT_EQ(back.auto_stop_silence_secs > 1e30f, v > 0);
  }
  // A file holding a number beyond the float range reads as the largest float of its sign (so
  // a silence that long still means "never") and saves back readable.
  struct Huge {
    const char* text;
    float secs;
  };
  // The last text is exactly halfway between the largest float and 2^128. Rounding to nearest
  // would turn it into infinity, so this is the smallest magnitude that needs the limit; 1e39 and
  // 1e300 still fit a double but not a float.
  for (const Huge& h : {Huge{"1e39", std::numeric_limits<float>::max()}, Huge{"1e300", std::numeric_limits<float>::max()},
                        Huge{"-1e300", -std::numeric_limits<float>::max()},
                        Huge{"340282356779733661637539395458142568448", std::numeric_limits<float>::max()}}) {
    SCOPED_TRACE(h.text);
    Fixture f;
    f.write(std::string("{\"auto_stop_silence_secs\":") + h.text + ",\"hotkey\":\"Alt+Y\"}");
    Settings s = f.load();
    EXPECT_EQ(s.auto_stop_silence_secs, h.secs);
    ASSERT_TRUE(s.save(f.dir.path(), f.vault));
    // The largest float must survive a save and a second load unchanged, so the limit is applied
    // once and does not drift.
    Settings back = f.load();
    EXPECT_EQ(back.hotkey, "Alt+Y");
    EXPECT_EQ(back.auto_stop_silence_secs, h.secs);
  }
}

TEST(SettingsFile, StringsEscapedAndNonAsciiKept) {
  Settings s;
  s.dictionary = {{"q\"b\\s", "tab\there\x01 é ✓"}};
  auto text = config::settings_file_text(s);
  // Raw string: the file holds a backslash before the quote and a doubled backslash.
  EXPECT_NE(text.find(R"("q\"b\\s",)"), std::string::npos);
  EXPECT_NE(text.find("\"tab\\there\\u0001 é ✓\""), std::string::npos);
  EXPECT_EQ(config::parse_settings(text)->dictionary, s.dictionary);
}

TEST(SettingsFile, GetSettingsFormIsCompactWithTheKey) {
  Settings s;
  s.groq_api_key = "k";
  auto text = tindrelow::to_compact(config::settings_json(s));
  // rfind with position 0 can match only at the start, so this is a prefix test that also fixes
  // the order of the first two fields.
  EXPECT_EQ(text.rfind("{\"hotkey\":\"Ctrl+Shift+H\",\"mute_hotkey\":\"Ctrl+H\",", 0), 0u);
  EXPECT_NE(text.find(",\"dictionary\":[[\"tyndrelow\",\"Tindrelow\"]],\"groq_api_key\":\"k\",\"cloud_base_url\":\"\","),
            std::string::npos);
  // The compact form keeps the ".0" of the file form.
  EXPECT_NE(text.find("\"auto_stop_silence_secs\":2.0,"), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(SettingsFile, FailingRenameLeavesTheOldFile) {
  Fixture f;
  Settings s;
  ASSERT_TRUE(s.save(f.dir.path(), f.vault));
  const std::string before = f.file();
  // A directory standing where settings.json is makes the rename fail (the tmp file is written).
  std::filesystem::remove(f.dir / "settings.json");
  std::filesystem::create_directory(f.dir / "settings.json");
  std::filesystem::create_directory(f.dir / "settings.json" / "keep");
  s.hotkey = "Alt+X";
  auto st = s.save(f.dir.path(), f.vault);
  ASSERT_FALSE(st);
  // Only the shape of the message is checked here; the exact error is checked in the second half.
  EXPECT_NE(st.error().find(" (os error "), std::string::npos) << st.error();
  EXPECT_TRUE(std::filesystem::exists(f.dir / "settings.json.tmp"));
  // And the case of a plain file left alone: the temporary file's place taken by a folder.
  std::filesystem::remove_all(f.dir / "settings.json");
  ASSERT_TRUE(tindrelow::write_file(f.dir / "settings.json", before));
  // The temporary file left by the first half has to go before a directory can take its name.
  std::filesystem::remove(f.dir / "settings.json.tmp");
  std::filesystem::create_directory(f.dir / "settings.json.tmp");
  st = s.save(f.dir.path(), f.vault);
  ASSERT_FALSE(st);
  // Opening a directory for writing fails with EISDIR, 21 on Linux. This happens before the
  // rename, so settings.json is not touched.
  EXPECT_EQ(st.error(), "Is a directory (os error 21)");
  EXPECT_EQ(f.file(), before);
}

TEST(CloudKey, KeyInAnOldFileMovesToTheKeychain) {
  Fixture f;
  f.write("{\"hotkey\":\"Alt+K\",\"groq_api_key\":\"gsk_old\"}");
  Settings s = f.load();
  EXPECT_EQ(s.groq_api_key, "gsk_old");
  EXPECT_EQ(s.hotkey, "Alt+K");
  // No save was called: loading alone moves the key and rewrites the file.
  EXPECT_EQ(f.keychain->item, "gsk_old");
  EXPECT_EQ(f.file().find("groq_api_key"), std::string::npos);
  // `s` still holds the key, yet the text made from it equals the file that has none:
  // settings_file_text leaves the key out.
  EXPECT_EQ(f.file(), config::settings_file_text(s));
}

TEST(CloudKey, KeyStaysInTheFileUntilTheKeychainTakesIt) {
  Fixture f;
  f.keychain->down = true;
  const std::string text = "{\"groq_api_key\":\"gsk_old\"}";
  f.write(text);
  Settings s = f.load();
  EXPECT_EQ(s.groq_api_key, "gsk_old");
  // While the keychain is off the file is the only place that holds the key, so loading must not
  // rewrite it.
  EXPECT_EQ(f.file(), text);
  // Saving cannot put the key anywhere safe yet: it fails and writes nothing.
  auto st = s.save(f.dir.path(), f.vault);
  EXPECT_FALSE(st);
  EXPECT_EQ(f.file(), text);
  f.keychain->down = false;
  // The same record saves once the keychain is back: the key goes there and leaves the file.
  ASSERT_TRUE(s.save(f.dir.path(), f.vault));
  EXPECT_EQ(f.keychain->item, "gsk_old");
  EXPECT_EQ(f.file().find("gsk_old"), std::string::npos);
}

TEST(CloudKey, EmptyKeyInFileKeepsTheKeychainItem) {
  Fixture f;
  f.keychain->item = "gsk_kept";
  f.write("{\"groq_api_key\":\"\"}");
  EXPECT_EQ(f.load().groq_api_key, "gsk_kept");
  EXPECT_EQ(f.keychain->item, "gsk_kept");
  // An empty key in the file is not a request to clear. Passing it on would have removed the item.
  EXPECT_EQ(f.keychain->writes, 0);
}

TEST(CloudKey, KeySurvivesADamagedFile) {
  Fixture f;
  f.keychain->item = "gsk_kept";
  f.write("{broken");
  // The damaged file costs the other settings, which fall back to defaults, but the key is read
  // from the keychain independently.
  EXPECT_EQ(f.load().groq_api_key, "gsk_kept");
}

TEST(CloudKey, OtherSettingsSaveWithoutTheKeychain) {
  Fixture f;
  f.keychain->item = "gsk_1";
  Settings s = f.load();
  // Switched off only after the load, so the vault has already seen "gsk_1". The first save leaves
  // the key as it was and needs no keychain; the second changes it and must fail.
  f.keychain->down = true;
  s.hotkey = "Alt+P";
  EXPECT_TRUE(s.save(f.dir.path(), f.vault));
  s.groq_api_key = "gsk_2";
  auto st = s.save(f.dir.path(), f.vault);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().find("gsk_2"), std::string::npos);
  // A refused key does not fall back into the file, and the error text does not show it either.
  EXPECT_EQ(f.file().find("gsk_2"), std::string::npos);
  EXPECT_EQ(f.load().hotkey, "Alt+P");
}

TEST(CloudKey, UnreadableKeychainIsNeverClearedByASave) {
  Fixture f;
  f.keychain->item = "gsk_1";
  f.keychain->down = true;
  Settings s = f.load();
  EXPECT_EQ(s.groq_api_key, "");
  // The keychain is back before the save, so a write of the empty key would succeed and remove the
  // item. The item survives because the load could not read it: empty here means unknown, not
  // cleared.
  f.keychain->down = false;
  ASSERT_TRUE(s.save(f.dir.path(), f.vault));
  EXPECT_EQ(f.keychain->item, "gsk_1");
}

TEST(CloudKey, EmptyKeyRemovesTheItem) {
  Fixture f;
  f.keychain->item = "gsk_1";
  // The successful load is what gives the empty key below its meaning: the vault has read "gsk_1",
  // so "" is a change and clears the item.
  Settings s = f.load();
  s.groq_api_key = "";
  ASSERT_TRUE(s.save(f.dir.path(), f.vault));
  EXPECT_FALSE(f.keychain->item);
}
