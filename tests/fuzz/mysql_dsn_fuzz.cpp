// libFuzzer target for MySQL-style connection strings
// (user:pass@tcp(host:port)/db?param=value).
//
// Beyond "no crash, no sanitizer report": what the parser accepts the
// formatter writes back to a string that reads as the same settings, and
// any user (without ":"), password and database name (without NUL),
// written by the formatter, read back exactly.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/sql/mysql/dsn.hpp"

namespace {

using namespace ovrin;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckReadsBack(const sql::mysql::Config& cfg) {
  const auto text = sql::mysql::FormatDSN(cfg);
  if (!text) {
    Check(cfg.user.find(':') != std::string::npos || cfg.db.find('\0') != std::string::npos);
    return;
  }
  const auto again = sql::mysql::ParseDSN(*text);
  if (!again || *again != cfg) {
    std::fprintf(stderr, "written as: %s\nread back: %s\n", text->c_str(),
                 again ? sql::mysql::FormatDSN(*again).value_or("?").c_str()
                       : again.error().Message().c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto cfg = sql::mysql::ParseDSN(input)) {
    (void)sql::mysql::Address(*cfg);
    CheckReadsBack(*cfg);
  }

  // The input cut into a user, a password and a database name at the
  // places its first two bytes name.
  if (size < 2) return 0;
  const std::string_view rest = input.substr(2);
  const std::size_t user_end = data[0] % (rest.size() + 1);
  const std::size_t password_end = user_end + data[1] % (rest.size() - user_end + 1);
  sql::mysql::Config cfg;
  cfg.user.assign(rest.substr(0, user_end));
  std::erase(cfg.user, ':');
  cfg.password.assign(rest.substr(user_end, password_end - user_end));
  cfg.db.assign(rest.substr(password_end));
  cfg.host = "db.internal";
  cfg.port = 4000;
  cfg.parse_time = true;
  cfg.tls = sql::mysql::TLSMode::kVerify;
  CheckReadsBack(cfg);
  return 0;
}
