// Reading "vocab.txt" from real files.
#include <gtest/gtest.h>

#include <ostream>

#include <map>
#include <optional>
#include <string>

#include "common/fs.hpp"
#include "speech_model/decode/tokens.hpp"
#include "support/temp_dir.hpp"

using speech_model::decode::kMaxVocabSize;
using speech_model::decode::load_vocab;
using testing_support::TempDir;

namespace {

struct VocabCase {
  const char* name;
  std::string file;
  // One more than the highest accepted id, as ids index the table directly: a highest id of 7
  // gives 8 entries, with gaps left empty.
  size_t size;
  std::map<size_t, std::string> entries;  // every other entry must be empty
  // Id from the last accepted line whose token is exactly "<blk>", or nullopt when there is none.
  std::optional<int32_t> blank;
};

void PrintTo(const VocabCase& c, std::ostream* os) { *os << c.name; }

class VocabTable : public testing::TestWithParam<VocabCase> {};

TEST_P(VocabTable, Loads) {
  const VocabCase& c = GetParam();
  TempDir dir;
  ASSERT_TRUE(tindrelow::write_file(dir / "vocab.txt", c.file));
  auto v = load_vocab(dir / "vocab.txt");
  ASSERT_TRUE(v) << v.error();
  // Fatal, so a wrong size does not go on to report a mismatch for entry after entry.
  ASSERT_EQ(v->tokens.size(), c.size);
  for (size_t i = 0; i < v->tokens.size(); ++i) {
    auto it = c.entries.find(i);
    EXPECT_EQ(v->tokens[i], it == c.entries.end() ? "" : it->second) << "entry " << i;
  }
  EXPECT_EQ(v->blank_id, c.blank);
}

// The token ends at the first space and the id follows it, so " 1" is an empty token with id 1,
// while " x 2" has "x" where the id belongs and is skipped. The bytes E2 96 81 are U+2581, which
// loads as a space. In later_line_wins the entry for id 1 keeps its "<blk>" text although blank_id
// moves on to 3.
INSTANTIATE_TEST_SUITE_P(
    Files, VocabTable,
    testing::Values(
        VocabCase{"crlf_word_start_and_extra_field",
                  "\xE2\x96\x81the 5\r\na 3 extra\r\n<blk> 7\r\n", 8, {{5, " the"}, {3, "a"}, {7, "<blk>"}}, 7},
        VocabCase{"skipped_lines",
                  "tab\t1\n x 2\nminus -3\nplus +\nalone\nempty \nletter 1a\nok +4\n", 5, {{4, "ok"}}, std::nullopt},
        VocabCase{"later_line_wins", "one 2\ntwo 2\n<blk> 1\n<blk> 3\n", 4, {{2, "two"}, {1, "<blk>"}, {3, "<blk>"}},
                  3},
        VocabCase{"no_accepted_line", "nothing here\n", 1, {}, std::nullopt},
        VocabCase{"empty_token_and_trailing_space", " 1\n\xE2\x96\x81\xE2\x96\x81x 2   \nlast 3", 4,
                  {{2, "  x"}, {3, "last"}}, std::nullopt},
        VocabCase{"blank_must_match_exactly", "<blk>x 1\n <blk> 2\n", 2, {{1, "<blk>x"}}, std::nullopt},
        VocabCase{"id_at_the_limit", "last " + std::to_string(kMaxVocabSize - 1) + "\n", kMaxVocabSize,
                  {{kMaxVocabSize - 1, "last"}}, std::nullopt}),
    [](const testing::TestParamInfo<VocabCase>& p) { return std::string(p.param.name); });

TEST(Vocab, IdsOutOfRangeNeverAllocate) {
  TempDir dir;
  // Over 64 bits: the line is malformed and skipped.
  ASSERT_TRUE(tindrelow::write_file(dir / "a.txt", "<blk> 0\nhuge 18446744073709551616\n"));
  // The id is 2^64, one past the largest 64-bit value, so just the "<blk> 0" line counts and the
  // table has one entry.
  auto skipped = load_vocab(dir / "a.txt");
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(skipped->tokens.size(), 1u);

  // Within 64 bits but far beyond any vocabulary: refused before a table is made.
  for (const std::string& id : {std::to_string(kMaxVocabSize), std::string("18446744073709551615")}) {
    // kMaxVocabSize is the first refused id, as the table above loads kMaxVocabSize - 1. The other
    // is 2^64 - 1, where a 64-bit id + 1 would wrap to 0. The valid first line does not rescue the
    // file.
    ASSERT_TRUE(tindrelow::write_file(dir / "b.txt", "<blk> 0\nhuge " + id + "\n"));
    auto refused = load_vocab(dir / "b.txt");
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error(), "vocabulary id " + id + " is too large (the limit is " +
                                   std::to_string(kMaxVocabSize - 1) + ")");
  }
}

TEST(Vocab, UnreadableFilesGiveTheIoErrorText) {
  TempDir dir;
  // The directory is still empty here, so opening the file fails with ENOENT, which is error 2 on
  // Linux.
  auto missing = load_vocab(dir / "vocab.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // E9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence and the space after it cannot
  // continue one. The whole file is refused, although its second line is well formed.
  ASSERT_TRUE(tindrelow::write_file(dir / "latin1.txt", "caf\xE9 1\n<blk> 2\n"));
  auto latin1 = load_vocab(dir / "latin1.txt");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error(), "stream did not contain valid UTF-8");
}

}  // namespace
