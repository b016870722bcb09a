#include "internal/platform/strings/cjk.hpp"

#include <gtest/gtest.h>

namespace ovrin::strings {
namespace {

using Strings = std::vector<std::string>;

TEST(SplitCJK, SplitsRunsFromTheOtherText) {
  struct Case {
    std::string_view in;
    Strings runs;
    Strings chars;
    std::string_view rest;
  };
  const Case cases[] = {
      {"green tea", {}, {}, "green tea"},
      {"", {}, {}, ""},
      {"绿茶", {"绿茶"}, {"绿", "茶"}, " "},
      {"茶", {"茶"}, {"茶"}, " "},
      {"上海 office", {"上海"}, {"上", "海"}, "  office"},
      {"上海office浦东", {"上海", "浦东"}, {"上", "海", "浦", "东"}, " office "},
      // CJK punctuation separates like a blank; runs repeat only once
      {"上海，浦东。上海", {"上海", "浦东"}, {"上", "海", "浦", "东"}, "   "},
      {"「東京」の会社", {"東京", "の会社"}, {"東", "京", "の", "会", "社"}, "   "},
      {"コーヒー", {"コーヒー"}, {"コ", "ー", "ヒ"}, " "},  // prolonged sound mark is a letter
      {"ジョン・スミス",
       {"ジョン", "スミス"},
       {"ジ", "ョ", "ン", "ス", "ミ"},
       "  "},                                    // middle dot is not
      {"ｺｰﾋｰ", {"ｺｰﾋｰ"}, {"ｺ", "ｰ", "ﾋ"}, " "},  // half-width katakana
      {"서울에 살아요", {"서울에", "살아요"}, {"서", "울", "에", "살", "아", "요"}, "   "},
      {"ㄱㅏ", {"ㄱㅏ"}, {"ㄱ", "ㅏ"}, " "},  // compatibility jamo
      {"人々", {"人々"}, {"人", "々"}, " "},
      {"㐀豈𠀀", {"㐀豈𠀀"}, {"㐀", "豈", "𠀀"}, " "},  // extension A, compatibility, B
      // full-width digits and letters are other text, not CJK words
      {"２０２４年", {"年"}, {"年"}, "２０２４ "},
      {"２０２４", {}, {}, "２０２４"},
      {"ＡＢＣ！", {}, {}, "ＡＢＣ "},
      {"\xff茶\xfe", {"茶"}, {"茶"}, "\xff \xfe"},  // invalid bytes stay, and end a run
  };
  for (const auto& c : cases) {
    const CJKSplit got = SplitCJK(c.in);
    EXPECT_EQ(got.runs, c.runs) << c.in;
    EXPECT_EQ(got.chars, c.chars) << c.in;
    EXPECT_EQ(got.rest, c.rest) << c.in;
    EXPECT_EQ(HasCJK(c.in), !c.runs.empty()) << c.in;
  }
}

TEST(SplitCJK, RangeEdgesAreClassified) {
  struct Case {
    std::uint32_t rune;
    bool word, separator;
  };
  const Case cases[] = {
      {0x4DFF, false, false},  // hexagram symbol between extension A and the unified block
      {0x4E00, true, false},  {0x9FFF, true, false},   {0x3040, false, false},
      {0x3041, true, false},  {0x30FB, false, true},   {0x30FC, true, false},
      {0x3000, false, true},  {0x3004, false, true},   {0x3005, true, false},
      {0x3008, false, true},  {0xFF10, false, false},  {0xFF21, false, false},
      {0xFF0C, false, true},  {0xFF65, false, true},   {0xFF66, true, false},
      {0xFFA0, false, false}, {0xAC00, true, false},   {0xD7A3, true, false},
      {0x3134F, true, false}, {0x31350, false, false}, {'a', false, false},
      {0xE9, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCJKWordRune(c.rune), c.word) << std::hex << c.rune;
    EXPECT_EQ(IsCJKSeparatorRune(c.rune), c.separator) << std::hex << c.rune;
  }
}

TEST(SplitCJK, RangeTablesAreSortedAndDisjoint) {
  // The lookups search the tables by bisection.
  for (const auto table : {CJKWordRanges(), CJKSeparatorRanges()}) {
    for (std::size_t i = 0; i < table.size(); ++i) {
      EXPECT_LE(table[i].first, table[i].last);
      if (i > 0) {
        EXPECT_LT(table[i - 1].last, table[i].first);
      }
    }
  }
  for (const auto& range : CJKSeparatorRanges()) {
    EXPECT_FALSE(IsCJKWordRune(range.first));
    EXPECT_FALSE(IsCJKWordRune(range.last));
  }
}

}  // namespace
}  // namespace ovrin::strings
