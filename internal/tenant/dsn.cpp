/*
 * Turns a tenant's row into the connection string its backend expects. SQLite gets a bare file
 * name, the PostgreSQL pair a URL whose parts are escaped here, and other backends a MySQL config
 * that FormatDSN renders. No connection is opened; failures come back as errors.
 */
#include "internal/tenant/dsn.hpp"

#include <fmt/format.h>

#include "internal/platform/sql/mysql/dsn.hpp"
#include "internal/platform/sql/sqlite/driver.hpp"

namespace ovrin::tenant {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Percent-encodes every byte outside the URL-unreserved set.
std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // Without the cast, a byte above 0x7F could be negative where char is signed and index outside
    // kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out.push_back(ch);
    } else {
      // '@' is 0x40, so "p@ss" becomes "p%40ss".
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string Host(std::string_view host) {
  // An IPv6 address such as ::1 becomes [::1], so that its colons are not mistaken for the one
  // before the port.
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return "[" + std::string(host) + "]";
  return std::string(host);
}

}  // namespace

errors::Result<std::string> DSNForBackend(const domain::Tenant& t, std::string_view backend) {
  // An empty name would otherwise fall through to the MySQL branch.
  if (backend.empty()) {
    return errors::Fail(
        "DSNForBackend: backend must be specified explicitly (\"postgres\", \"stova\", or \"tidb\")");
  }
  // "acme" gives "acme.db", while a name already ending in ".db" is refused rather than given the
  // suffix twice.
  if (backend == "sqlite") {
    // The file of the tenant in the pool's directory, named from the row's
    // database name alone.
    if (!sql::sqlite::IsPlainFileName(t.DBName) || t.DBName.ends_with(".db")) {
      return errors::Fail("DSNForBackend: the tenant's database name is not a plain file name");
    }
    return t.DBName + ".db";
  }
  if (backend == "postgres" || backend == "stova") {
    // Escaping keeps a '/', ':' or '@' in the credentials or the database name from being read as
    // a URL separator.
    return fmt::format("postgres://{}:{}@{}:{}/{}?sslmode={}", Escape(t.DBUser), Escape(t.DBPassword),
                       Host(t.DBHost), t.DBPort, Escape(t.DBName), t.DBTLS ? "require" : "disable");
  }
  sql::mysql::Config cfg;
  cfg.user = t.DBUser;
  cfg.password = t.DBPassword;
  cfg.net = "tcp";
  cfg.host = t.DBHost;
  // "[::1]" is stored as "::1"; the size test also keeps front and back off an empty host.
  if (cfg.host.size() >= 2 && cfg.host.front() == '[' && cfg.host.back() == ']') {
    cfg.host = cfg.host.substr(1, cfg.host.size() - 2);  // brackets are added back where needed
  }
  cfg.port = static_cast<int>(t.DBPort);
  cfg.db = t.DBName;
  cfg.parse_time = true;
  cfg.tls = t.DBTLS ? sql::mysql::TLSMode::kVerify : sql::mysql::TLSMode::kDisabled;
  auto dsn = sql::mysql::FormatDSN(cfg);
  if (!dsn) return errors::Fail(errors::Wrap("DSNForBackend", dsn.error()));
  return dsn;
}

}  // namespace ovrin::tenant
