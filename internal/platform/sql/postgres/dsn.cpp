#include "internal/platform/sql/postgres/dsn.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>

namespace ovrin::sql::postgres {

namespace {

constexpr std::string_view kInvalidDSN =
    "postgres: invalid connection string (expected postgres://user:password@host:port/database"
    "?option=value or key=value pairs)";

// The password as written in a URL, and its parts: when a password holds an
// unescaped '/', '?' or '@', libpq splits the URL elsewhere and may quote a
// piece of it as a host, port or database name in its messages.
void AddURLSecrets(std::string_view dsn, std::vector<std::string>& secrets) {
  const auto scheme = dsn.find("://");
  if (scheme == std::string_view::npos) return;
  const std::string_view rest = dsn.substr(scheme + 3);
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos) return;
  const std::string_view userinfo = rest.substr(0, at);
  const auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view password = userinfo.substr(colon + 1);
  if (password.empty()) return;
  secrets.emplace_back(password);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= password.size(); ++i) {
    if (i == password.size() ||
        std::string_view("/?#@:").find(password[i]) != std::string_view::npos) {
      if (i > start && i - start < password.size())
        secrets.emplace_back(password.substr(start, i - start));
      start = i + 1;
    }
  }
}

}  // namespace

errors::Result<ParsedDSN> ParseDSN(std::string_view dsn) {
  if (dsn.find('\0') != std::string_view::npos) return errors::Fail(std::string(kInvalidDSN));
  ParsedDSN parsed;
  parsed.text.assign(dsn);
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(parsed.text.c_str(), &message);
  // libpq's text may quote the string, password included: not passed on.
  if (message != nullptr) PQfreemem(message);
  if (options == nullptr) return errors::Fail(std::string(kInvalidDSN));
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string_view key = o->keyword;
    if (key == "password" && *o->val != '\0') {
      parsed.secrets.emplace_back(o->val);
    } else if (key == "connect_timeout") {
      const std::string_view v = o->val;
      int seconds = 0;
      std::from_chars(v.data(), v.data() + v.size(), seconds);
      // libpq waits at least 2 s when a time-out is set at all.
      if (seconds > 0) parsed.connect_timeout = std::max(seconds, 2);
    }
  }
  PQconninfoFree(options);
  AddURLSecrets(dsn, parsed.secrets);
  // Longest first, so that a piece never masks part of the whole.
  std::sort(parsed.secrets.begin(), parsed.secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return parsed;
}

}  // namespace ovrin::sql::postgres
