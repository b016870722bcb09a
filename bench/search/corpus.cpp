#include "bench/search/corpus.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ovrin::bench::search {

namespace {

constexpr std::size_t kCentres = 100;
constexpr std::size_t kVocabulary = 20'000;
constexpr std::size_t kWordsPerText = 24;
constexpr float kNoise = 0.75f;
// Every 25th memory carries a planted token; token t sits in memories
// 100t, 100t+25, 100t+50 and 100t+75, so each one is in exactly four texts.
constexpr std::size_t kPlantEvery = 25;
constexpr std::size_t kPlantSpan = 100;
// Ranks whose words are each in about 0.2% of texts.
constexpr std::size_t kSelectiveFirst = 1'000;
constexpr std::size_t kSelectiveCount = 300;

// CJK texts: every kCJKEvery-th memory (offset 3), 16 words of a Zipf
// vocabulary of two-character words; words of ranks 200..299 are each in
// about 0.2% of all texts.
constexpr std::size_t kCJKEvery = 4;
constexpr std::size_t kCJKVocabulary = 2'000;
constexpr std::size_t kCJKChars = 500;
constexpr std::size_t kCJKWordsPerText = 16;
constexpr std::size_t kCJKSelectiveFirst = 200;
constexpr std::size_t kCJKSelectiveCount = 100;

// splitmix64: fast, and good enough for noise.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  // Two standard normal values (Box-Muller).
  std::pair<float, float> Normals() {
    const double u = std::max(Uniform(), 1e-300);
    const double v = Uniform();
    const double r = std::sqrt(-2.0 * std::log(u));
    return {static_cast<float>(r * std::cos(6.283185307179586 * v)),
            static_cast<float>(r * std::sin(6.283185307179586 * v))};
  }

 private:
  std::uint64_t s_;
};

std::uint64_t Mix(std::uint32_t seed, std::uint64_t stream, std::uint64_t i) {
  return (static_cast<std::uint64_t>(seed) << 40) ^ (stream << 32) ^ (i * 0x9e3779b97f4a7c15ULL);
}

void Normalise(std::vector<float>& v) {
  double norm = 0;
  for (const float x : v) norm += static_cast<double>(x) * x;
  const auto inv = static_cast<float>(1.0 / std::sqrt(norm));
  for (auto& x : v) x *= inv;
}

// A unit vector: centre + noise * (Gaussian of expected length 1).
std::vector<float> NearCentre(const std::vector<float>& centre, Rng& rng, float noise) {
  const std::size_t dims = centre.size();
  std::vector<float> v(dims);
  const float scale = noise / std::sqrt(static_cast<float>(dims));
  for (std::size_t d = 0; d < dims; d += 2) {
    const auto [a, b] = rng.Normals();
    v[d] = centre[d] + scale * a;
    if (d + 1 < dims) v[d + 1] = centre[d + 1] + scale * b;
  }
  Normalise(v);
  return v;
}

// Word k: three consonant-vowel syllables from a scrambled base-70 number,
// so no two are equal, none is an English stop word, and none contains q
// (the planted tokens all start with "qz").
std::string MakeWord(std::size_t k) {
  static constexpr std::string_view kConsonants = "bdfgklmnprstvz";
  static constexpr std::string_view kVowels = "aeiou";
  std::size_t n = (k * 7919) % (70 * 70 * 70);
  std::string w;
  for (int s = 0; s < 3; ++s) {
    const std::size_t syllable = n % 70;
    n /= 70;
    w.push_back(kConsonants[syllable / 5]);
    w.push_back(kVowels[syllable % 5]);
  }
  return w;
}

std::string Plant(std::size_t t) {
  // 26^5 letters' worth of a scrambled number (48271 is coprime to 26).
  std::size_t n = (t * 48271) % (26UL * 26 * 26 * 26 * 26);
  std::string w = "qz";
  for (int i = 0; i < 5; ++i) {
    w.push_back(static_cast<char>('a' + n % 26));
    n /= 26;
  }
  return w;
}

void AppendUTF8(std::string& out, std::uint32_t r) {
  out.push_back(static_cast<char>(0xE0 | (r >> 12)));
  out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
}

// Han character c of the pool: scattered over the unified ideographs.
std::uint32_t PoolChar(std::size_t c) { return 0x4E00 + static_cast<std::uint32_t>((c * 7919) % 0x5200); }

// CJK word k: two different characters of the pool, so each character is
// in about eight words of unrelated ranks.
std::string MakeCJKWord(std::size_t k) {
  const std::size_t a = (k * 13) % kCJKChars;
  std::size_t b = (k * 31 + 7) % kCJKChars;
  if (b == a) b = (b + 1) % kCJKChars;
  std::string w;
  AppendUTF8(w, PoolChar(a));
  AppendUTF8(w, PoolChar(b));
  return w;
}

std::size_t ZipfRank(const std::vector<double>& cumulative, double u) {
  const auto rank =
      static_cast<std::size_t>(std::lower_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin());
  return std::min(rank, cumulative.size() - 1);
}

}  // namespace

Corpus::Corpus(std::uint32_t seed, std::size_t dims) : seed_(seed) {
  Rng rng(Mix(seed, 1, 0));
  centres_.resize(kCentres);
  for (auto& c : centres_) {
    c.resize(std::max<std::size_t>(dims, 1));
    for (std::size_t d = 0; d < c.size(); d += 2) {
      const auto [a, b] = rng.Normals();
      c[d] = a;
      if (d + 1 < c.size()) c[d + 1] = b;
    }
    Normalise(c);
  }
  words_.reserve(kVocabulary);
  cumulative_.reserve(kVocabulary);
  double sum = 0;
  for (std::size_t k = 0; k < kVocabulary; ++k) {
    words_.push_back(MakeWord(k));
    sum += 1.0 / static_cast<double>(k + 1);
    cumulative_.push_back(sum);
  }
  for (auto& c : cumulative_) c /= sum;
  sum = 0;
  for (std::size_t k = 0; k < kCJKVocabulary; ++k) {
    cjk_words_.push_back(MakeCJKWord(k));
    sum += 1.0 / static_cast<double>(k + 1);
    cjk_cumulative_.push_back(sum);
  }
  for (auto& c : cjk_cumulative_) c /= sum;
}

Row Corpus::At(std::size_t i) const {
  Rng rng(Mix(seed_, 2, i));
  Row row;
  char id[40];
  const std::uint64_t a = rng.Next();
  const std::uint64_t b = rng.Next();
  std::snprintf(id, sizeof id, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>(b >> 52), static_cast<unsigned long long>(b & 0xffffffffffffULL));
  row.id = id;
  row.agent = i % 10 == 0 ? std::string(kBigAgent) : "agent-" + std::to_string(i % 90);
  row.content = "note " + std::to_string(i) + ":";
  for (std::size_t w = 0; w < kWordsPerText; ++w) {
    const double u = rng.Uniform();
    const auto rank = static_cast<std::size_t>(std::lower_bound(cumulative_.begin(), cumulative_.end(), u) -
                                               cumulative_.begin());
    row.content.push_back(' ');
    row.content += words_[std::min(rank, kVocabulary - 1)];
  }
  if (i % kCJKEvery == kCJKEvery - 1) {
    // The English words above are drawn all the same, so that the random
    // numbers after them (the vector) stay as they were.
    static constexpr std::string_view kParticles[] = {"の", "は", "を", "に", "で", "が"};
    Rng words(Mix(seed_, 4, i));
    const bool japanese = (i / kCJKEvery) % 2 == 1;
    row.content = "note " + std::to_string(i) + ":";
    for (std::size_t w = 0; w < kCJKWordsPerText; ++w) {
      if (w > 0 && japanese) row.content += kParticles[words.Next() % std::size(kParticles)];
      if (w > 0 && !japanese && words.Next() % 8 == 0) row.content += "，";
      row.content += cjk_words_[ZipfRank(cjk_cumulative_, words.Uniform())];
    }
    row.content += japanese ? "です。" : "。";
  }
  if (i % kPlantEvery == 0) row.content += " " + Plant(i / kPlantSpan);
  const std::size_t centre = rng.Next() % kCentres;
  row.embedding = NearCentre(centres_[centre], rng, kNoise);
  return row;
}

std::vector<float> Corpus::QueryVector(std::size_t q) const {
  Rng rng(Mix(seed_, 3, q));
  return NearCentre(centres_[q % kCentres], rng, kNoise);
}

std::string Corpus::SelectiveWord(std::size_t q) const {
  return words_[kSelectiveFirst + (q * 37) % kSelectiveCount];
}

std::string Corpus::SelectiveCJKWord(std::size_t q) const {
  return cjk_words_[kCJKSelectiveFirst + (q * 37) % kCJKSelectiveCount];
}

std::string Corpus::RareWord(std::size_t q, std::size_t rows) const {
  const std::size_t tokens = std::max<std::size_t>(1, rows / kPlantSpan);
  return Plant((q * 7919) % tokens);
}

}  // namespace ovrin::bench::search
