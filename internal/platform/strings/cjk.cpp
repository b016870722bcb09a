#include "internal/platform/strings/cjk.hpp"

#include <algorithm>

#include "internal/platform/strings/utf8.hpp"

namespace ovrin::strings {

namespace {

constexpr RuneRange kWordRanges[] = {
    {0x1100, 0x11FF},    // Hangul jamo
    {0x3005, 0x3007},    // 々 〆 〇
    {0x3041, 0x309F},    // Hiragana
    {0x30A0, 0x30FA},    // Katakana, up to the middle dot
    {0x30FC, 0x30FF},    // prolonged sound mark, iteration marks, digraph
    {0x3131, 0x318F},    // Hangul compatibility jamo
    {0x31F0, 0x31FF},    // Katakana phonetic extensions
    {0x3400, 0x4DBF},    // Han extension A
    {0x4E00, 0x9FFF},    // Han unified ideographs
    {0xA960, 0xA97F},    // Hangul jamo extended A
    {0xAC00, 0xD7FF},    // Hangul syllables, jamo extended B
    {0xF900, 0xFAFF},    // Han compatibility ideographs
    {0xFF66, 0xFF9F},    // half-width Katakana
    {0x20000, 0x3134F},  // Han extensions B to G, compatibility supplement
};

constexpr RuneRange kSeparatorRanges[] = {
    {0x3000, 0x3004},  // ideographic space, 、 。 〃 〄
    {0x3008, 0x303F},  // brackets, 〒 〓, wave dash ...
    {0x30FB, 0x30FB},  // katakana middle dot
    {0xFF01, 0xFF0F},  // full-width ! " # ... /
    {0xFF1A, 0xFF20},  // full-width : ; < = > ? @
    {0xFF3B, 0xFF40},  // full-width [ \ ] ^ _ `
    {0xFF5B, 0xFF65},  // full-width { | } ~, half-width 。 「 」 、 ・
};

bool InRanges(std::span<const RuneRange> ranges, std::uint32_t r) {
  const auto it =
      std::upper_bound(ranges.begin(), ranges.end(), r,
                       [](std::uint32_t v, const RuneRange& range) { return v < range.first; });
  return it != ranges.begin() && r <= std::prev(it)->last;
}

}  // namespace

std::span<const RuneRange> CJKWordRanges() {
  return kWordRanges;
}
std::span<const RuneRange> CJKSeparatorRanges() {
  return kSeparatorRanges;
}

bool IsCJKWordRune(std::uint32_t r) {
  return InRanges(kWordRanges, r);
}
bool IsCJKSeparatorRune(std::uint32_t r) {
  return InRanges(kSeparatorRanges, r);
}

bool HasCJK(std::string_view s) {
  std::uint32_t r = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = DecodeRune(s, i, r);
    if (n != 0 && IsCJKWordRune(r)) return true;
    i += n == 0 ? 1 : n;
  }
  return false;
}

CJKSplit SplitCJK(std::string_view s) {
  CJKSplit out;
  std::string run;
  const auto endRun = [&] {
    if (run.empty()) return;
    if (std::find(out.runs.begin(), out.runs.end(), run) == out.runs.end()) out.runs.push_back(run);
    run.clear();
    out.rest.push_back(' ');
  };
  std::uint32_t r = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      endRun();
      out.rest.push_back(s[i++]);
      continue;
    }
    const std::string_view text = s.substr(i, n);
    i += n;
    if (IsCJKWordRune(r)) {
      run += text;
      if (std::find(out.chars.begin(), out.chars.end(), text) == out.chars.end())
        out.chars.emplace_back(text);
    } else if (IsCJKSeparatorRune(r)) {
      if (run.empty()) out.rest.push_back(' ');
      endRun();
    } else {
      endRun();
      out.rest += text;
    }
  }
  endRun();
  return out;
}

}  // namespace ovrin::strings
