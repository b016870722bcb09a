/*
 * Turns a language model's answer text into facts or reconciliation decisions. Both parsers hand
 * the answer to llm::ParseJSON with a private wrapper type, pass its error on unchanged, then run
 * the texts they keep through fitModelContent. The decision parser relies on eventName to pick
 * which texts to fit. The functions share no mutable state and can be called in any order.
 */
#include "internal/service/model_answers.hpp"

#include <cctype>
#include <charconv>
#include <utility>

#include "internal/llm/client.hpp"
#include "internal/platform/strings/trim.hpp"
#include "internal/service/model_output.hpp"

namespace ovrin::service {

// Found by the JSON reader next to the type (it is not local to this file).
const json::Schema<ReconcileEvent>& JsonSchema(const ReconcileEvent*) {
  static const auto s = json::Schema<ReconcileEvent>()
                            .Field("id", &ReconcileEvent::ID)
                            .Field("text", &ReconcileEvent::Text)
                            .Field("event", &ReconcileEvent::Event)
                            .Field("old_memory", &ReconcileEvent::OldMemory);
  return s;
}

namespace {

struct ExtractResponse {
  std::vector<std::string> Facts;
};

// The pointer argument only selects the overload by type and is never read; the schema is built
// once, on the first call.
const json::Schema<ExtractResponse>& JsonSchema(const ExtractResponse*) {
  static const auto s = json::Schema<ExtractResponse>().Field("facts", &ExtractResponse::Facts);
  return s;
}

struct ReconcileResponse {
  std::vector<ReconcileEvent> Memory;
};

const json::Schema<ReconcileResponse>& JsonSchema(const ReconcileResponse*) {
  static const auto s =
      json::Schema<ReconcileResponse>().Field("memory", &ReconcileResponse::Memory);
  return s;
}

}  // namespace

errors::Result<std::vector<std::string>> parseFactsAnswer(std::string_view answer) {
  auto parsed = llm::ParseJSON<ExtractResponse>(answer);
  if (!parsed) return errors::Fail(parsed.error());
  std::vector<std::string> facts;
  facts.reserve(parsed->Facts.size());
  for (const auto& f : parsed->Facts) {
    const std::string_view t = strings::TrimSpace(f);
    if (t.empty()) continue;
    std::string fact = fitModelContent(t, "extracted fact over the content limit, cut");
    // Tested again because the fitted text, not the trimmed one, is what gets kept.
    if (!strings::TrimSpace(fact).empty()) facts.push_back(std::move(fact));
  }
  return facts;
}

errors::Result<std::vector<ReconcileEvent>> parseReconcileAnswer(std::string_view answer) {
  auto parsed = llm::ParseJSON<ReconcileResponse>(answer);
  if (!parsed) return errors::Fail(parsed.error());
  for (ReconcileEvent& ev : parsed->Memory) {
    const std::string name = eventName(ev);
    // Other events, unknown names included, stay in the list with their text untouched, so the
    // caller must handle them.
    if (name != "ADD" && name != "UPDATE") continue;
    ev.Text = fitModelContent(ev.Text, "reconciliation text over the content limit, cut");
  }
  return std::move(parsed->Memory);
}

std::string eventName(const ReconcileEvent& ev) {
  std::string out(ev.Event);
  // Without the unsigned char cast, a byte above 127 could reach toupper as a negative value,
  // which is undefined.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// No negative number is ever returned, so -1 is unambiguous: "+7" gives 7, "-5" gives -1.
std::int64_t parseIntID(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return -1;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end check rejects trailing text such as "12a"; a second sign, as in "+-5", fails because
  // the target is unsigned.
  if (ec != std::errc() || end != digits.data() + digits.size()) return -1;
  // A negative number is out of range whatever it is, except "-0".
  if (negative) return value == 0 ? 0 : -1;
  // 9223372036854775808 fits the unsigned value but is one past INT64_MAX.
  if (value > static_cast<std::uint64_t>(INT64_MAX)) return -1;
  return static_cast<std::int64_t>(value);
}

}  // namespace ovrin::service
