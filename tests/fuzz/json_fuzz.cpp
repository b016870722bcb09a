// libFuzzer target for the JSON reader (and the writer's raw-text path).
//
// Beyond "no crash, no sanitizer report", it checks that the pieces agree:
// a decode succeeds only on text whose first value is valid JSON, reports
// the same syntax error as ReadRaw, and text written by the writer reads
// back as what was written.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json/reader.hpp"
#include "internal/platform/json/syntax.hpp"
#include "internal/platform/json/writer.hpp"

namespace {

using namespace ovrin;

struct Leaf {
  std::string name;
  std::int64_t n = 0;
  std::optional<double> d;
};
const json::Schema<Leaf>& JsonSchema(const Leaf*) {
  static const auto s = json::Schema<Leaf>().Field("name", &Leaf::name).Field("n", &Leaf::n).Field("d", &Leaf::d);
  return s;
}

struct Node {
  std::string content;
  std::vector<std::string> tags;
  json::RawValue metadata;
  std::int64_t count = 0;
  int small = 0;
  double score = 0;
  float ratio = 0;
  bool flag = false;
  timeutil::Time at;
  std::vector<Leaf> leaves;
  std::optional<Leaf> one;
  std::map<std::string, json::RawValue> extra;
  std::vector<Node> children;  // recursive: deep documents reach the depth limit
};
const json::Schema<Node>& JsonSchema(const Node*) {
  static const auto s = json::Schema<Node>()
                            .Field("content", &Node::content)
                            .Field("tags", &Node::tags)
                            .Field("metadata", &Node::metadata)
                            .Field("count", &Node::count)
                            .Field("small", &Node::small)
                            .Field("score", &Node::score)
                            .Field("ratio", &Node::ratio)
                            .Field("flag", &Node::flag)
                            .Field("at", &Node::at)
                            .Field("leaves", &Node::leaves)
                            .Field("one", &Node::one)
                            .Field("extra", &Node::extra)
                            .Field("Children", &Node::children)
                            .Field("c", &Node::children);
  return s;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool utf8 = json::syntax::IsValidUtf8(text);

  const auto raw = json::ReadRaw(text);
  if (raw) {
    // What ReadRaw accepts the writer can compact, and compacting is stable.
    std::string once;
    Check(json::AppendCompact(once, raw->text).has_value());
    std::string twice;
    Check(json::AppendCompact(twice, once).has_value());
    Check(once == twice);
  }

  Node node;
  const auto decoded = json::Decode(text, node);
  if (!raw) {
    Check(!decoded);
    if (utf8) Check(decoded.error().Message() == raw.error().Message());
  }

  json::RawValue whole;
  const auto as_raw = json::Decode(text, whole);
  Check(as_raw.has_value() == raw.has_value());
  if (raw && utf8) Check(whole.text == raw->text);

  std::vector<json::RawValue> list;
  (void)json::Decode(text, list);
  std::map<std::string, std::int64_t> counts;
  (void)json::Decode(text, counts);

  // Any bytes written as a JSON string read back as themselves (invalid
  // UTF-8 as U+FFFD, on both sides).
  std::string quoted;
  json::AppendString(quoted, text);
  std::string back;
  Check(json::Decode(quoted, back).has_value());
  if (utf8) Check(back == text);
  return 0;
}
