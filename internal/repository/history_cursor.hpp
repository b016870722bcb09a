#pragma once

// Where a page of a memory's history ends, as the opaque cursor that the
// next request brings back. Versions are ordered newest first by the time
// of the change, then by the order the changes were written in (seq; 0 for
// a memory's row shown as its only version), then by memory id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/time/time.hpp"

namespace ovrin::repository {

struct HistoryPosition {
  timeutil::Time changedAt;
  std::int64_t seq = 0;
  std::string memoryID;
};

// True when a comes before b in the history's order (newest first).
bool Before(const HistoryPosition& a, const HistoryPosition& b);

std::string EncodeHistoryCursor(const HistoryPosition& p);
// None for text that no EncodeHistoryCursor made.
std::optional<HistoryPosition> DecodeHistoryCursor(std::string_view cursor);

}  // namespace ovrin::repository
