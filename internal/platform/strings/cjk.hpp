#pragma once

// Text in the scripts written without spaces between words (Chinese,
// Japanese) or with particles glued to words (Korean): which code points
// belong to them, and a search query split into runs of such characters and
// the other text, so each part can be matched its own way.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::strings {

struct RuneRange {
  std::uint32_t first, last;  // inclusive
};

// CJK word characters: Han (unified ideographs with extension A and the
// supplementary-plane extensions, compatibility ideographs, the iteration
// and closing marks 々 〆 and the number 〇), Hiragana, Katakana (with the
// phonetic extensions, the prolonged sound mark and the half-width forms,
// but not the middle dot), Hangul syllables and jamo (with the compatibility
// jamo). Full-width Latin letters and digits are not among them: they are
// letters and digits of the other text. Sorted, not overlapping.
std::span<const RuneRange> CJKWordRanges();

// Punctuation of CJK text that separates words as a blank does: the CJK
// symbols and punctuation block (ideographic space, 、 。 「 」 ...), the
// katakana middle dots and the full-width forms of ASCII punctuation.
// Sorted, not overlapping, disjoint from CJKWordRanges.
std::span<const RuneRange> CJKSeparatorRanges();

bool IsCJKWordRune(std::uint32_t r);
bool IsCJKSeparatorRune(std::uint32_t r);

// Whether the text holds at least one CJK word character.
bool HasCJK(std::string_view s);

struct CJKSplit {
  // The maximal runs of CJK word characters, in order of first appearance,
  // each once.
  std::vector<std::string> runs;
  // The distinct CJK word characters of all runs, each as its UTF-8 text,
  // in order of first appearance.
  std::vector<std::string> chars;
  // The text with every run and every CJK separator replaced by a blank;
  // bytes that are not valid UTF-8 stay as they are.
  std::string rest;
};

// Splits a query into CJK runs and the rest. A query without CJK word
// characters gives no runs and itself as the rest.
CJKSplit SplitCJK(std::string_view s);

}  // namespace ovrin::strings
