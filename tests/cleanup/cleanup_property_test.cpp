// The text stage's invariants over many generated transcripts: pieces of real phrases, marks,
// whitespace of every kind, multi-byte and case-changing letters, and broken UTF-8; plus
// plain random bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <unicode/ustring.h>

// ICU's UTF-16 macros are written with C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wconversion"

#include "cleanup/invariants.hpp"

namespace {

const std::vector<std::string> kPieces = {
    "thank you", "Thanks", "for watching", "bye", "Okay", "yes", "music", "the end", "um", "UH", "hmm", "so",
    "scratch that", "Delete that", "new line", "New paragraph", "newline", "next line", "sign off", "tyndrelow",
    "hello", "world", "a", "I", "3.5", "e-mail", "_", "'", "\"", "-", "[", "]", "(", "...", ".", "!", "?", ",", ":",
    ";", " ", " ", " ", "  ", "\t", "\n", "\n\n", "\r\n", "\xC2\xA0", "\xE2\x80\xA8", "\xE3\x80\x80",
    "\xD8\x8C", "\xD8\x9B", "\xD8\x9F", "\xDB\x94",                       // Arabic marks
    "\xC3\xA9", "\xC3\x9F", "\xC4\xB0", "\xCE\xA3", "\xCF\x82", "\xE2\x84\xAA",  // é ß İ Σ ς K
    "\xD0\x9F\xD1\x80\xD0\xB8", "\xE2\x99\xAA", "\xF0\x9F\x98\x80", "\xCC\x81", "\xE2\x80\xA6",
    "\xFF", "\x80", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xED\xA0\x80", "\xC0\xAF", "\x85", "\\n",
};

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  std::string text() {
    std::string s;
    if (pick(8) == 0) {  // raw bytes
      size_t n = pick(40);
      for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(pick(256)));
      return s;
    }
    size_t n = pick(24);
    for (size_t i = 0; i < n; ++i) {
      s += kPieces[pick(kPieces.size())];
      if (pick(3) == 0) s.push_back(' ');
    }
    return s;
  }

  cleanup::PairList pairs() {
    cleanup::PairList p;
    size_t n = pick(4);
    for (size_t i = 0; i < n; ++i) p.emplace_back(kPieces[pick(kPieces.size())], text().substr(0, 12));
    return p;
  }

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937 rng_;
};

constexpr int kRounds = 4000;

}  // namespace

TEST(CleanupProperties, HoldOnGeneratedText) {
  Gen g(20240611);
  for (int round = 0; round < kRounds; ++round) {
    const std::string in = g.text();
    const cleanup::PairList dict = g.pairs();
    const std::string word = g.pick(2) == 0 ? kPieces[g.pick(kPieces.size())] : g.text().substr(0, 6);
    for (const std::string& failure :
         {cleanup_invariants::check_strip(in), cleanup_invariants::check_segment(in),
          cleanup_invariants::check_clean(in, dict),
          cleanup_invariants::check_commands(in), cleanup_invariants::check_snippets(in, dict),
          cleanup_invariants::check_primitives(in, word, "X\n")}) {
      ASSERT_EQ(failure, "") << "round " << round << ", input '" << in << "', word '" << word << "'";
    }
  }
}

// The word search lowers one character at a time with the simple mapping (plus U+0130); that
// must agree with ICU's full root-locale mapping of a lone character for every scalar value.
// It also skips non-ASCII characters when a word begins with an ASCII letter other than i or k,
// which holds only while no other non-ASCII character lower-cases to ASCII.
TEST(CleanupProperties, SingleCharacterLowerCaseIsTheFullMapping) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string got;
    cleanup::chars::append_lower(cleanup::chars::Char{cp, 1, true}, got);

    UChar src[2];
    int32_t n = 0;
    U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(cp));
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = u_strToLower(dst, 8, src, n, "", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    std::string want;
    for (int32_t k = 0; k < len;) {
      UChar32 u;
      U16_NEXT_UNSAFE(dst, k, u);
      cleanup::chars::append_utf8(static_cast<char32_t>(u), want);
    }
    ASSERT_EQ(got, want) << "U+" << std::hex << static_cast<uint32_t>(cp);
    if (cp >= 0x80 && static_cast<unsigned char>(got[0]) < 0x80) {
      EXPECT_TRUE((cp == 0x0130 && got[0] == 'i') || (cp == 0x212A && got[0] == 'k'))
          << "U+" << std::hex << static_cast<uint32_t>(cp);
    }
  }
}
