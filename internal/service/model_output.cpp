/*
 * Brings text and fact lists that came from a model within the service's limits, cutting them
 * where needed and logging a warning.
 */
#include "internal/service/model_output.hpp"

#include <algorithm>

#include "internal/platform/log/log.hpp"
#include "internal/service/ingest_service.hpp"
#include "internal/service/memory_service.hpp"

namespace ovrin::service {

std::string fitModelText(std::string_view text, std::size_t maxBytes, bool* cut) {
  std::string out;
  out.reserve(std::min(text.size(), maxBytes + 1));
  for (const char c : text) {
    if (c != '\0') out.push_back(c);
  }
  // Measured after the NUL bytes are gone, so dropping those alone does not count as a cut.
  if (cut != nullptr) *cut = out.size() > maxBytes;
  if (out.size() <= maxBytes) return out;
  // With a limit of 4, "abcé" (5 bytes) would split the last character; end moves back to 3 and
  // leaves "abc".
  std::size_t end = maxBytes;
  // Back off over continuation bytes so that no character is split.
  while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
  out.resize(end);
  return out;
}

std::string fitModelContent(std::string_view text, std::string_view what) {
  bool cut = false;
  std::string out = fitModelText(text, maxContentLen, &cut);
  if (cut) log::Default().Warn(what, {{"fact_len", text.size()}, {"max", maxContentLen}});
  return out;
}

void capFacts(std::vector<std::string>& facts, std::string_view what) {
  if (facts.size() <= kMaxFactsPerExtraction) return;
  log::Default().Warn(what, {{"count", facts.size()}, {"max", kMaxFactsPerExtraction}});
  // The first facts are kept, in their order.
  facts.resize(kMaxFactsPerExtraction);
}

}  // namespace ovrin::service
