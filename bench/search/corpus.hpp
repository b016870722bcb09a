#pragma once

// A synthetic memory corpus for the search benchmarks, the same for every
// run and every side of a comparison:
//   - vectors: unit vectors of 1536 dimensions (or another width) around 100 random centres
//     (centre plus Gaussian noise of about 0.75 of its length, so a memory's
//     cosine to its centre is near 0.8 and to a neighbour in its cluster
//     near 0.64, as embeddings of one topic are);
//   - texts: about 24 words drawn from a vocabulary of 20,000 made-up words
//     with a Zipf frequency (a few common words in most texts, selective
//     words in a few hundred of 100,000, rare ones in a handful), plus, in
//     every 25th memory, a planted token ("qz" and five letters) that is in
//     exactly four texts;
//   - a quarter of the texts (every fourth memory) Chinese or Japanese
//     instead: 16 two-character words from a vocabulary of 2,000 (made of
//     500 Han characters, each character in about eight words) with a Zipf
//     frequency, joined directly (Chinese, with an occasional comma) or by
//     kana particles (Japanese), after the same "note <i>:" and with the
//     same planted token; they draw the same random numbers as an English
//     text, so every other memory and every vector is as before;
//   - agents: one agent holds every tenth memory, the rest spread over 90;
//   - every memory active.
// Row i is a pure function of (seed, i): the corpus is streamed, never held.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ovrin::bench::search {

inline constexpr std::size_t kDims = 1536;
inline constexpr std::string_view kBigAgent = "agent-big";

struct Row {
  std::string id;  // a UUID made from (seed, i)
  std::string content;
  std::string agent;
  std::vector<float> embedding;
};

class Corpus {
 public:
  explicit Corpus(std::uint32_t seed = 7, std::size_t dims = kDims);

  [[nodiscard]] std::size_t Dims() const { return centres_.front().size(); }

  [[nodiscard]] Row At(std::size_t i) const;

  // A vector near a centre (as a memory of that topic would be), for queries.
  [[nodiscard]] std::vector<float> QueryVector(std::size_t q) const;
  // A word found in about 0.2% of texts (the full-text figure's query).
  [[nodiscard]] std::string SelectiveWord(std::size_t q) const;
  // A planted token of the first `rows` memories, in exactly four texts (the
  // keyword figure's query: rare, and long enough for trigrams to find it).
  [[nodiscard]] std::string RareWord(std::size_t q, std::size_t rows) const;

  // A two-character CJK word in about 0.2% of all texts (the CJK figures'
  // query), whose characters are in other words too.
  [[nodiscard]] std::string SelectiveCJKWord(std::size_t q) const;

  [[nodiscard]] const std::string& Word(std::size_t rank) const { return words_[rank]; }

 private:
  std::uint32_t seed_;
  std::vector<std::vector<float>> centres_;
  std::vector<std::string> words_;
  std::vector<double> cumulative_;  // Zipf weights, summed
  std::vector<std::string> cjk_words_;
  std::vector<double> cjk_cumulative_;
};

}  // namespace ovrin::bench::search
