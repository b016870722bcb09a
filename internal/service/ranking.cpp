#include "internal/service/ranking.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>

namespace ovrin::service {

std::vector<domain::Memory> applyThreshold(std::vector<domain::Memory> hits, double minScore) {
  const double threshold = minScore == 0 ? kDefaultMinScore : minScore;
  if (!(threshold > 0)) return hits;
  std::erase_if(hits, [threshold](const domain::Memory& m) {
    return !m.Score || std::isnan(*m.Score) || !(*m.Score >= threshold);
  });
  return hits;
}

std::vector<domain::Memory> fuseResults(std::vector<domain::Memory> keyword, std::vector<domain::Memory> vector,
                                        std::vector<double>& fused) {
  std::vector<domain::Memory> collected;
  std::vector<double> scores;
  std::unordered_map<std::string, std::size_t> index;
  collected.reserve(keyword.size() + vector.size());
  // The keyword leg first: its record represents a memory found by both.
  auto add = [&](std::vector<domain::Memory>& list) {
    for (std::size_t r = 0; r < list.size(); ++r) {
      const double term = 1.0 / (static_cast<double>(r + 1) + kRRFConstant);
      auto [it, inserted] = index.try_emplace(list[r].ID, collected.size());
      if (inserted) {
        collected.push_back(std::move(list[r]));
        scores.push_back(0);
      }
      scores[it->second] += term;
    }
  };
  add(keyword);
  add(vector);
  for (std::size_t i = 0; i < collected.size(); ++i) {
    if (collected[i].MemoryType == domain::kTypePinned) scores[i] *= kPinnedWeight;
  }
  std::vector<std::size_t> order(collected.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  std::vector<domain::Memory> out;
  out.reserve(order.size());
  fused.clear();
  fused.reserve(order.size());
  for (const std::size_t i : order) {
    out.push_back(std::move(collected[i]));
    fused.push_back(scores[i]);
  }
  return out;
}

namespace {

std::string Count(std::int64_t n, const char* unit) {
  if (n == 1) return std::string("1 ") + unit + " ago";
  return std::to_string(n) + " " + unit + "s ago";
}

}  // namespace

// Elapsed        | text
// < 1 minute     | "just now" (also for a time in the future)
// < 1 hour       | minutes
// < 24 hours     | hours
// < 7 days       | days of 24 hours
// < 30 days      | weeks of 168 hours
// < 365 days     | months of 720 hours; 12 months or more read "1 year ago"
// otherwise      | years of 8760 hours
// Counts are rounded down. The elapsed time saturates at about 292 years,
// the range of a signed 64-bit count of nanoseconds.
std::string relativeAge(const timeutil::Time& t, const timeutil::Time& now) {
  // Seconds apart fit easily; nanoseconds only within the saturation limit.
  const std::int64_t secs = now.UnixSeconds() - t.UnixSeconds();
  constexpr std::int64_t kMaxSecs = INT64_MAX / 1'000'000'000 - 1;
  std::int64_t d = 0;
  if (secs > kMaxSecs) {
    d = INT64_MAX;
  } else if (secs < -kMaxSecs) {
    d = -INT64_MAX;
  } else {
    d = secs * 1'000'000'000 + (now.Nanos() - t.Nanos());
  }
  constexpr std::int64_t kMinute = 60'000'000'000;
  constexpr std::int64_t kHour = 60 * kMinute;
  if (d < kMinute) return "just now";
  if (d < kHour) return Count(d / kMinute, "minute");
  const double hours = static_cast<double>(d / kHour) + static_cast<double>(d % kHour) / static_cast<double>(kHour);
  const auto whole = [](double v) { return static_cast<std::int64_t>(std::floor(v)); };
  if (d < 24 * kHour) return Count(whole(hours), "hour");
  if (d < 7 * 24 * kHour) return Count(whole(hours / 24), "day");
  if (d < 30 * 24 * kHour) return Count(whole(hours / 168), "week");
  if (d < 365 * 24 * kHour) {
    const std::int64_t months = whole(hours / 720);
    if (months >= 12) return "1 year ago";
    return Count(months, "month");
  }
  return Count(whole(hours / 8760), "year");
}

}  // namespace ovrin::service
