/*
 * Reads a vocabulary file with one "token id" pair per line into a table indexed by id. Lines are
 * first collected as views into the file's text while the highest id is tracked; the table is then
 * sized once and filled, with U+2581 turned into a space. Lines without two fields or a readable
 * id are skipped, but an unreadable file, invalid UTF-8 or an id over the limit fails the load.
 */
#include "speech_model/decode/tokens.hpp"

#include <string_view>
#include <utility>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "speech_model/log.hpp"

namespace speech_model::decode {
namespace {

constexpr std::string_view kWordStart = "\xE2\x96\x81";  // U+2581

// Unsigned decimal with an optional leading '+', digits only, fitting in 64 bits.
std::optional<uint64_t> parse_id(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps: with v at 1844674407370955161 a final digit 5
    // still fits, and 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Leading white space stays: a token may begin with a space.
std::string_view trim_end(std::string_view s) {
  std::string_view t = tindrelow::unicode::trim(s);
  if (t.empty()) return s.substr(0, 0);
  // The pointer distance is the number of leading bytes trimmed; adding it back keeps them. This
  // relies on trim returning a view into s.
  const size_t end = static_cast<size_t>(t.data() - s.data()) + t.size();
  return s.substr(0, end);
}

std::string replace_word_start(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (size_t i = 0; i < token.size();) {
    if (token.substr(i, kWordStart.size()) == kWordStart) {
      out += ' ';
      i += kWordStart.size();
    } else {
      out += token[i++];
    }
  }
  return out;
}

}  // namespace

tindrelow::Result<Vocabulary> load_vocab(const std::filesystem::path& path) {
  auto bytes = tindrelow::read_file(path);
  if (!bytes) return tindrelow::err(bytes.error());
  const std::string& text = *bytes;
  if (!tindrelow::is_valid_utf8(text)) return tindrelow::err("stream did not contain valid UTF-8");

  std::vector<std::pair<uint64_t, std::string_view>> entries;
  std::optional<int32_t> blank;
  uint64_t highest = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_end(line);

    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;  // fewer than two fields
    std::string_view token = line.substr(0, sp);
    std::string_view rest = line.substr(sp + 1);
    // Anything after a second space is ignored: "a 7 x" gives id 7.
    std::string_view id_field = rest.substr(0, rest.find(' '));
    auto id = parse_id(id_field);
    if (!id) continue;
    // Checked before the casts to int32_t and before the table is sized, so one bad id cannot
    // demand a huge allocation.
    if (*id >= kMaxVocabSize) {
      return tindrelow::err("vocabulary id " + std::to_string(*id) + " is too large (the limit is " +
                            std::to_string(kMaxVocabSize - 1) + ")");
    }
    if (token == "<blk>") blank = static_cast<int32_t>(*id);
    if (*id > highest) highest = *id;
    // The token is a view into `bytes`, which must outlive the entries.
    entries.emplace_back(*id, token);
  }

  Vocabulary vocab;
  // Ids 0, 1 and 5 give six places, with 2 to 4 left empty; a file without entries gives one empty
  // place.
  vocab.tokens.resize(static_cast<size_t>(highest) + 1);
  // Entries are applied in file order, so the last line wins for a repeated id.
  for (const auto& [id, token] : entries) vocab.tokens[static_cast<size_t>(id)] = replace_word_start(token);
  vocab.blank_id = blank;
  log::record(log::Level::Info, "decode::tokens", [&] {
    return "Loaded " + std::to_string(vocab.tokens.size()) + " vocab tokens from " + tindrelow::quote(path.string());
  });
  return vocab;
}

}  // namespace speech_model::decode
