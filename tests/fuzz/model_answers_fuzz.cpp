// libFuzzer target for reading a language model's answers: the Markdown
// fence around an answer, the lenient JSON extraction, the facts of an
// extraction and the decisions of a reconciliation, and the fitting of
// model text to the storage limits.
//
// Beyond "no crash, no sanitizer report": the fence matcher returns a piece
// of its input; an answer that is JSON as a whole reads the same with a
// fence around it; facts come out trimmed, non-blank, within the content
// limit and valid UTF-8; a decision's identifier reads as a number only
// when it is one; fitted text is the input without NULs, cut at a
// character boundary within the limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/llm/client.hpp"
#include "internal/platform/json/syntax.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/strings/trim.hpp"
#include "internal/service/memory_service.hpp"
#include "internal/service/model_answers.hpp"
#include "internal/service/model_output.hpp"

namespace {

using namespace ovrin;

void Check(bool ok) {
  if (!ok) std::abort();
}

// A shape an answer may be read into, with a nested list of objects.
struct Item {
  std::string name;
  std::vector<std::int64_t> counts;
};
const json::Schema<Item>& JsonSchema(const Item*) {
  static const auto s =
      json::Schema<Item>().Field("name", &Item::name).Field("counts", &Item::counts);
  return s;
}
struct Answer {
  std::vector<Item> items;
  std::string note;
};
const json::Schema<Answer>& JsonSchema(const Answer*) {
  static const auto s =
      json::Schema<Answer>().Field("items", &Answer::items).Field("note", &Answer::note);
  return s;
}

std::string Show(const Answer& a) {
  std::string out = a.note;
  for (const auto& i : a.items) {
    out += "|" + i.name;
    for (const auto c : i.counts) out += "," + std::to_string(c);
  }
  return out;
}

// Drops the warnings about cut texts that the parsers log.
class Quiet final : public log::Handler {
 public:
  [[nodiscard]] bool Enabled(log::Level) const override { return false; }
  void Handle(const log::Record&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::SetDefault(log::Logger(std::make_shared<Quiet>()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);

  const std::string inner = llm::StripMarkdownFences(answer);
  Check(answer.find(inner) != std::string_view::npos);

  const auto read = llm::ParseJSON<Answer>(answer);
  if (!read) Check(read.error().Message().starts_with("invalid JSON: "));
  Answer whole;
  if (json::Decode(answer, whole)) {
    Check(read.has_value() && Show(*read) == Show(whole));
    const auto fenced = llm::ParseJSON<Answer>("```json\n" + std::string(answer) + "\n```");
    Check(fenced.has_value() && Show(*fenced) == Show(whole));
  }

  if (const auto facts = service::parseFactsAnswer(answer)) {
    for (const auto& f : *facts) {
      Check(!strings::TrimSpace(f).empty() && f.size() <= service::maxContentLen);
      Check(f.find('\0') == std::string::npos && json::syntax::IsValidUtf8(f));
    }
  }
  if (const auto events = service::parseReconcileAnswer(answer)) {
    for (const auto& ev : *events) {
      const std::string name = service::eventName(ev);
      if (name == "ADD" || name == "UPDATE") {
        Check(ev.Text.size() <= service::maxContentLen && ev.Text.find('\0') == std::string::npos);
      }
      const std::int64_t id = service::parseIntID(ev.ID);
      Check(id >= -1);
      if (id > 0) Check(ev.ID.find_first_not_of("+0123456789") == std::string::npos);
    }
  }

  // Fitting to a small limit the first byte picks.
  if (size == 0) return 0;
  const std::size_t limit = data[0];
  bool cut = false;
  const std::string fitted = service::fitModelText(answer, limit, &cut);
  std::string without_nul(answer);
  std::erase(without_nul, '\0');
  Check(fitted.size() <= limit && without_nul.starts_with(fitted));
  Check(cut == (without_nul.size() > limit));
  if (json::syntax::IsValidUtf8(answer)) Check(json::syntax::IsValidUtf8(fitted));
  return 0;
}
