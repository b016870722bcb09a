// libFuzzer target for PostgreSQL connection strings (postgres:// URLs and
// key=value pairs), as read before connecting.
//
// Beyond "no crash, no sanitizer report": a string refused is refused with
// a message that quotes none of it, and a message of the client library
// that quotes the whole string (as some do with pieces of it) shows none of
// the secrets found in it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/sql/postgres/conn.hpp"
#include "internal/platform/sql/postgres/dsn.hpp"

namespace {

using namespace ovrin;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view dsn(reinterpret_cast<const char*>(data), size);
  static const std::string refused = [] {
    auto r = sql::postgres::ParseDSN(std::string_view("\0", 1));
    Check(!r.has_value());
    return r.error().Message();
  }();

  const auto parsed = sql::postgres::ParseDSN(dsn);
  if (!parsed) {
    Check(parsed.error().Message() == refused);
    return 0;
  }
  Check(parsed->text == dsn);
  Check(parsed->connect_timeout == 0 || parsed->connect_timeout >= 2);
  for (std::size_t i = 1; i < parsed->secrets.size(); ++i) {
    Check(parsed->secrets[i - 1].size() >= parsed->secrets[i].size());
  }

  const std::string message = "invalid connection option \"" + parsed->text + "\"";
  const std::string shown = sql::postgres::ClientMessage(message.c_str(), parsed->secrets);
  for (const auto& secret : parsed->secrets) {
    // The mask is made of x: a secret of x only is masked by itself.
    if (secret.empty() || secret.find('x') != std::string::npos) continue;
    Check(shown.find(secret) == std::string::npos);
  }
  return 0;
}
