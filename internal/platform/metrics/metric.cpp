/*
 * Builds metric names and checks a family's name, help and labels before a metric is created. The
 * check stops at the first problem and returns a message that names the metric.
 */
#include "internal/platform/metrics/metric.hpp"

#include "internal/platform/strings/utf8.hpp"

namespace ovrin::prom {

namespace {

// Plain ASCII ranges keep the locale out of it, and bytes of multibyte characters fail. The
// underscore counts as a letter.
bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::string BuildName(const Opts& opts) {
  std::string out;
  for (const std::string* part : {&opts.ns, &opts.subsystem, &opts.name}) {
    // An empty part adds no separator: "app", "" and "requests" give "app_requests".
    if (part->empty()) continue;
    if (!out.empty()) out.push_back('_');
    out += *part;
  }
  return out;
}

bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // A digit is accepted anywhere but in first place, so "a1" passes and "1a" does not.
    if (!(IsAlpha(c) || c == ':' || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(IsAlpha(c) || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

bool ValidUtf8(std::string_view s) { return strings::IsValidUTF8(s); }

errors::Status CheckFamily(std::string_view name, std::string_view help,
                           const std::vector<std::string>& label_names, std::string_view reserved) {
  if (!ValidMetricName(name))
    return errors::Fail("invalid metric name \"" + std::string(name) + "\"");
  if (help.empty()) return errors::Fail("metric " + std::string(name) + ": help text is empty");
  if (!ValidUtf8(help)) return errors::Fail("metric " + std::string(name) + ": help is not UTF-8");
  for (std::size_t i = 0; i < label_names.size(); ++i) {
    const std::string& label = label_names[i];
    // With nothing reserved the second test cannot match, as an empty label has already failed the
    // first.
    if (!ValidLabelName(label) || label == reserved) {
      return errors::Fail("metric " + std::string(name) + ": invalid label name \"" + label + "\"");
    }
    // Comparing with the earlier labels only is enough to find a duplicate, and each pair is
    // looked at once.
    for (std::size_t j = 0; j < i; ++j) {
      if (label_names[j] == label) {
        return errors::Fail("metric " + std::string(name) + ": label \"" + label + "\" twice");
      }
    }
  }
  return {};
}

}  // namespace ovrin::prom
