// The text stage's functions against their documented examples, one table per function.
// "⏎" in the comments is a line break.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cleanup/chars.hpp"
#include "cleanup/cleanup.hpp"

using cleanup::PairList;

namespace {

struct Case {
  std::string in;
  std::string want;
};

template <class F>
void run_table(const std::vector<Case>& table, F f) {
  for (const auto& c : table) EXPECT_EQ(f(c.in), c.want) << "input: '" << c.in << "'";
}

}  // namespace

TEST(Marks, ExactlyTenPunctAndFiveSentenceEnds) {
  std::u32string punct;
  std::u32string ends;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cleanup::is_punct(cp)) punct.push_back(cp);
    if (cleanup::is_sentence_end(cp)) ends.push_back(cp);
  }
  EXPECT_EQ(punct, (std::u32string{U'!', U',', U'.', U':', U';', U'?', 0x060C, 0x061B, 0x061F, 0x06D4}));
  EXPECT_EQ(ends, (std::u32string{U'!', U'.', U'?', 0x061F, 0x06D4}));
}

TEST(Chars, InvalidBytesAreCharactersOfTheirOwn) {
  // A truncated three-byte sequence, a lone continuation byte, an overlong form, a surrogate.
  const std::string s = "a\xE2\x82" "b\x80\xC0\xAF\xED\xA0\x80\xE2\x82\xAC";
  std::vector<std::pair<size_t, bool>> seen;
  for (size_t i = 0; i < s.size();) {
    auto c = cleanup::chars::at(s, i);
    EXPECT_EQ(cleanup::chars::before(s, i + c.len).len, c.len) << "at " << i;
    EXPECT_FALSE(!c.valid && (cleanup::chars::is_alphanumeric(c) || cleanup::chars::is_white_space(c)));
    seen.emplace_back(c.len, c.valid);
    i += c.len;
  }
  const std::vector<std::pair<size_t, bool>> want = {
      {1, true},  {1, false}, {1, false}, {1, true},  {1, false}, {1, false},
      {1, false}, {1, false}, {1, false}, {1, false}, {3, true},
  };
  EXPECT_EQ(seen, want);
  // The byte 0x85 alone is not U+0085 NEXT LINE, so it is no whitespace.
  EXPECT_EQ(cleanup::chars::trim("\x85 a \x85"), "\x85 a \x85");
  EXPECT_EQ(cleanup::chars::lower("\xFF" "ABC\xCE"), "\xFF" "abc\xCE");
}

TEST(Primitives, IsBoundary) {
  struct B {
    std::string text;
    size_t index;
    bool want;
  };
  const std::vector<B> table = {
      {"ab", 0, true},        {"ab", 2, true},       {"ab", 1, false},   {"a b", 1, true},
      {"a b", 2, true},       {"a_b", 1, true},      {"a'b", 1, true},   {"1-2", 1, true},
      {"a1", 1, false},       {"\xC3\xA9" "1", 2, false},  // é then a digit
      {"a\xCC\x81", 1, true},                      // a combining mark is not alphanumeric
      {"a\xFF" "b", 1, true}, {"a\xFF" "b", 2, true}, {"ab", 5, true},
  };
  for (const auto& b : table) EXPECT_EQ(cleanup::is_boundary(b.text, b.index), b.want) << b.text << " @" << b.index;
}

TEST(Primitives, RfindCiAscii) {
  struct R {
    std::string hay;
    std::string needle;
    std::optional<size_t> want;
  };
  const std::vector<R> table = {
      {"Scratch that and SCRATCH THAT", "scratch that", 17},
      {"Scratch that", "", std::nullopt},
      {"ab", "abc", std::nullopt},
      {"\xC3\x84" "B", "\xC3\xA4" "b", std::nullopt},  // ÄB is not äb: only ASCII letters fold
      {"undelete that", "delete that", 2},
      {"abc", "ABC", 0},
      {"x\xFF" "A", "\xFF" "a", 1},
  };
  for (const auto& r : table) EXPECT_EQ(cleanup::rfind_ci_ascii(r.hay, r.needle), r.want) << r.hay;
}

TEST(Primitives, ReplaceWordCi) {
  struct W {
    std::string text, word, repl, want;
  };
  const std::vector<W> table = {
      {"New Line here", "new line", "\n", "\n here"},
      {"newlines", "newline", "\n", "newlines"},
      {"a_newline_b", "newline", "\n", "a_\n_b"},
      {"aaa", "aa", "b", "aaa"},  // the match at 0 ends inside the word, the one at 1 starts inside
      {"a a a", "a a", "X", "X a"},  // left to right, no overlap
      {"cat", "cat", "cat cat", "cat cat"},  // the replacement is not searched again
      {"text", "", "x", "text"},
      {"Cat CAT cAt", "CAT", "dog", "dog dog dog"},
      // U+0130 lowers to "i" and a combining dot: a needle "i" ends inside it.
      {"\xC4\xB0", "i", "X", "\xC4\xB0"},
      {"\xC4\xB0 x", "\xC4\xB0", "X", "X x"},
      // KELVIN SIGN lowers to an ASCII k.
      {"5 \xE2\x84\xAAm", "km", "kilometres", "5 kilometres"},
      // A word ending in capital sigma is lowered with the final sigma; the text is lowered
      // letter by letter. Both sigmas count as one letter.
      {"\xCE\x9A\xCE\x9F\xCE\xA3\xCE\x9C\xCE\x9F\xCE\xA3 ok", "\xCE\x9A\xCE\x9F\xCE\xA3\xCE\x9C\xCE\x9F\xCE\xA3", "X",
       "X ok"},
      {"\xCE\xBA\xCF\x8C\xCF\x83\xCE\xBC\xCE\xBF\xCF\x83", "\xCE\xBA\xCF\x8C\xCF\x83\xCE\xBC\xCE\xBF\xCF\x82", "X", "X"},
      // Stray bytes are neither letters nor spaces, so they bound words and stay.
      {"\xFFword\xFF", "word", "X", "\xFFX\xFF"},
      {"a\xFF" "b c", "A\xFF" "B", "X", "X c"},
      {"\xE2\x82", "\xE2", "X", "X\x82"},
  };
  for (const auto& w : table) {
    EXPECT_EQ(cleanup::replace_word_ci(w.text, w.word, w.repl), w.want) << w.text << " / " << w.word;
  }
}

TEST(Primitives, CapitalizeFirst) {
  run_table({{"\xC3\x9Fig", "SSig"},
             {"\xC3\xA9lan", "\xC3\x89lan"},
             {" hi", " hi"},
             {"", ""},
             {"1a", "1a"},
             {"\xFF" "ab", "\xFF" "ab"},
             {"\xCF\x82", "\xCE\xA3"}},
            [](const std::string& s) { return cleanup::capitalize_first(s); });
}

TEST(Primitives, NormalizePhrase) {
  run_table({{"  Thank you!! ", "thank you"},
             {"...", ""},
             {"\xC2\xBFQu\xC3\xA9?", "qu\xC3\xA9"},  // ¿Qué?
             {"Thank you, bye!", "thank you, bye"},
             {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3.", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ. -> οδος
             {"\xFF" "Ab\xFF", "ab"},
             {"\xE2\x99\xAA music \xE2\x99\xAA", "music"}},
            [](const std::string& s) { return cleanup::normalize_phrase(s); });
}

TEST(Primitives, TrailingSentenceStart) {
  const std::vector<std::pair<std::string, size_t>> table = {
      {"Hello. How are you?", 6}, {"Hello world...", 0}, {"One. Two!!  ", 4}, {"", 0},
      {"a\xD8\x9F b", 3},         // ARABIC QUESTION MARK takes two bytes
      {"a, b; c: d", 0},          // commas, colons and semicolons end no sentence
      {"...", 0},
  };
  for (const auto& [text, want] : table) EXPECT_EQ(cleanup::trailing_sentence_start(text), want) << text;
}

TEST(Primitives, CollapseSpaceBeforePunct) {
  run_table({{"Hello , world !", "Hello, world!"},
             {"  ,", ","},
             {"a \t,", "a \t,"},  // only U+0020 goes; the tab stays and shields the space before it
             {"a \xC2\xA0,", "a \xC2\xA0,"},
             {"a \xD8\x8C", "a\xD8\x8C"},
             {"a \xFF ,", "a \xFF,"},
             {"a - b", "a - b"}},
            [](const std::string& s) { return cleanup::collapse_space_before_punct(s); });
}

TEST(Phantoms, StripHallucinations) {
  run_table({
                {"Great talk. Thank you. Bye!", "Great talk."},
                {"Thank you. Let us begin.", "Thank you. Let us begin."},
                {"  Thanks for watching!  ", ""},
                {"[Music]", ""},
                {"\xE2\x99\xAA music \xE2\x99\xAA", ""},
                {"And thanks for watching.", "And thanks for watching."},
                {"Thank you, bye.", "Thank you, bye."},
                {"Okay. Okay.", ""},
                {"I agree. Okay. Okay.", "I agree."},
                {"I agree. Okay.", "I agree. Okay."},
                {"Okay.", "Okay."},
                {"Yes! yes? YES.", ""},
                {"Really. Really.", ""},
                {"Perfect. Perfect.", "Perfect. Perfect."},
                {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82. \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.",
                 ""},  // six two-byte letters count as six characters
                {"No. No. I said no.", "No. No. I said no."},
                {"I went home. Thanks for watching. Yes. Yes.", "I went home."},
                {"Bye. Bye. Bye.", ""},
                {"Yes. Yes. I agree.", "Yes. Yes. I agree."},
                {"Thanks  for watching.", "Thanks  for watching."},  // a doubled space never matches
                {"Hello.  \n", "Hello."},
                {"", ""},
                {"x\xFFy. x\xFFy.", ""},  // a stray byte counts as one character of a short sentence
                {"\xFF. \xFF.", "\xFF. \xFF."},  // but not an alphanumeric one: nothing to compare
            },
            [](const std::string& s) { return cleanup::strip_hallucinations(s); });
}

TEST(Phantoms, StripSegmentHallucinations) {
  run_table({{"You.", ""},
             {"Okay", ""},
             {"Hmm...", ""},
             {"Yes. I will.", "Yes. I will."},
             {"Thank you.", ""},
             {"", ""},
             {"Okay, so.", "Okay, so."},
             {" so ", ""}},
            [](const std::string& s) { return cleanup::strip_segment_hallucinations(s); });
}

TEST(Clean, Table) {
  struct C {
    std::string text;
    PairList dict;
    std::string want;
  };
  const PairList product = {{"tyndrelow", "Tindrelow"}};
  const std::vector<C> table = {
      {"  um, so I was, uh, thinking  ", {}, "So I was, thinking"},
      {"Hmm.", {}, ""},
      {"UMM", {}, ""},
      {"ummm", {}, "Ummm"},
      {"uh-huh", {}, "Uh-huh"},
      {"I was, uh.", {}, "I was,"},
      {"Hello , world", {}, "Hello, world"},
      {"first\nsecond", {}, "First second"},
      {"a\t\t b\xE2\x80\x83" "c", {}, "A b c"},  // tabs and an em space become one space each
      {"I use TYNDRELOW daily", product, "I use Tindrelow daily"},
      {"my tyndrelows", product, "My tyndrelows"},
      // U+0130 grows when lowered for the search: the text after it must still fit.
      {"\xC4\xB0\xC4\xB0 tyndrelow, tyndrelow", product, "\xC4\xB0\xC4\xB0 Tindrelow, Tindrelow"},
      {"a b", {{"a b", "c"}, {"c", "d"}}, "D"},
      {"a b", {{"c", "d"}, {"a b", "c"}}, "C"},
      {"x y", {{"", "boom"}, {"x", "z"}}, "Z y"},
      {"say hi there", {{"hi ", "HELLO "}}, "Say HELLO there"},
      {"say hi", {{"hi ", "HELLO "}}, "Say hi"},  // the trailing space of the heard item must be there
      {"Thanks for watching.", {}, ""},
      {"", {}, ""},
      {"\xC3\xA9lan vital", {}, "\xC3\x89lan vital"},
      {"um \xFF uh", {}, "\xFF"},
      {"go  ,  now", {{"go", "  "}}, ", now"},  // a replacement made of spaces is whitespace too
  };
  for (const auto& c : table) EXPECT_EQ(cleanup::clean(c.text, c.dict), c.want) << "input: '" << c.text << "'";
}

TEST(Commands, ApplyCommands) {
  run_table({
                {"Hello world. Scratch that. Goodbye world.", "Goodbye world."},
                {"Scratch that", ""},
                {"I think so. Delete that.", ""},
                {"First. Scratch that. Second. Delete that. Third.", "Third."},
                {"Delete that file. Send it.", "File. Send it."},
                {"undelete that", ""},
                {"Hi there, new line how are you", "Hi there,\nHow are you"},
                {"Dear team, new paragraph. Thanks.", "Dear team,\n\nThanks."},
                {"hello. New Line. world", "Hello.\nWorld"},
                {"The next line is short", "The\nIs short"},
                {"Write newlines", "Write newlines"},
                {"new  line", "New  line"},
                {"Newline", ""},
                {"\n\nHello\n\n", "Hello"},
                {"a\n\n\nb", "A\n\n\nB"},
                {"Really?!", "Really?"},
                {"Wait... what", "Wait. what"},
                {"Hello , , world", "Hello, world"},
                {"3.5 and 2,5", "3.5 and 2,5"},
                {"?hello", "Hello"},
                {"one\n . , \ntwo", "One\n\nTwo"},  // a line of only marks and spaces becomes empty
                {"a newparagraph b next paragraph c next line d", "A\n\nB\n\nC\nD"},
                {"", ""},
                {"\xFF" "new line\xFF", "\xFF\n\xFF"},
            },
            [](const std::string& s) { return cleanup::apply_commands(s); });
}

TEST(Commands, ApplySnippets) {
  struct S {
    std::string text;
    PairList snippets;
    std::string want;
  };
  const PairList sign = {{"sign off", "Kind regards,\\nThe office"}};
  const std::vector<S> table = {
      {"Thanks, sign off", sign, "Thanks, Kind regards,\nThe office"},
      {"Sign off.", sign, "Kind regards,\nThe office."},
      {"signoff", sign, "signoff"},
      {"sign offer", sign, "sign offer"},
      {"a", {{"a", "b"}, {"b", "c"}}, "c"},
      {"a", {{"b", "c"}, {"a", "b"}}, "b"},
      {"x", {{"", "boom"}, {"   ", "boom"}, {"x", "y"}}, "y"},
      {"me", {{"me", "\\\\n \\n\\"}}, "\\\n \n\\"},  // the second backslash pairs with the n
      {"a  b", {{" a", "X"}}, "a  b"},  // the trigger is used as stored, not trimmed
  };
  for (const auto& s : table) EXPECT_EQ(cleanup::apply_snippets(s.text, s.snippets), s.want) << s.text;
}
