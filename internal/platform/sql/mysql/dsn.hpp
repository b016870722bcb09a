#pragma once

// Connection strings for MySQL-protocol servers, in the form deployments of
// this kind of service already put in their environment:
//
//   [user[:password]@][net[(addr)]]/dbname[?param1=value1&...&paramN=valueN]
//
// e.g. "app:secret@tcp(db.internal:4000)/memories?parseTime=true&tls=true".
//
// User and password are taken as written, as the other tools that read this
// form take them, so a string copied from one of them connects with the same
// credentials: they end at the last "@" that is followed by a network part
// ("tcp(...)/", "unix(...)/", "/"), the user ends at the first ":" before it,
// and the password is everything in between, "@", ":", "/", "?", "%" and
// blanks included. Only the database name and the parameters are
// percent-decoded ("%" and two hexadecimal digits stand for that byte, any
// other "%" is itself). FormatDSN writes the credentials the same way and
// escapes the rest, so every password, and every user name without ":",
// reads back exactly.
//
// Neither the parser's messages nor anything else here repeats a password.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.hpp"
#include "internal/platform/time/time.hpp"

namespace ovrin::sql::mysql {

enum class TLSMode {
  kDisabled,    // tls=false (or absent)
  kVerify,      // tls=true: encrypted, server certificate checked
  kSkipVerify,  // tls=skip-verify: encrypted, certificate not checked
  kPreferred,   // tls=preferred: encrypted when the server offers it
};

struct Config {
  std::string user;
  std::string password;
  // "tcp" (also written tcp4/tcp6) or "unix".
  std::string net = "tcp";
  std::string host = "127.0.0.1";  // tcp only
  int port = 3306;                 // tcp only
  std::string socket;              // unix only
  std::string db;

  // Whether DATETIME and TIMESTAMP columns are delivered as times (true) or
  // as their text (false).
  bool parse_time = false;
  TLSMode tls = TLSMode::kDisabled;
  timeutil::Duration timeout{0};        // connecting; 0: only the caller's deadline
  timeutil::Duration read_timeout{0};   // one network read; 0: none
  timeutil::Duration write_timeout{0};  // one network write; 0: none
  // "UTC" or "Local"; sessions run in UTC either way.
  std::string loc = "UTC";
  // Sessions always speak utf8mb4; a charset list is accepted for
  // compatibility and kept. A collation, when given, is applied.
  std::string charset;
  std::string collation;
  bool multi_statements = false;    // accepted; scripts always may hold several statements
  bool interpolate_params = false;  // accepted; parameters always travel bound

  // Parameters this client does not use, in the order written.
  std::vector<std::pair<std::string, std::string>> other_params;

  friend bool operator==(const Config&, const Config&) = default;
};

// Reads a connection string. Unknown parameters are kept, not refused.
errors::Result<Config> ParseDSN(std::string_view dsn);

// Writes a connection string that ParseDSN reads back to an equal Config.
// A user name with ":" and a database name with NUL have no such string:
// they are refused.
errors::Result<std::string> FormatDSN(const Config& cfg);

// "tcp(host:port)" or "unix(path)": where a connection goes, for messages.
std::string Address(const Config& cfg);

}  // namespace ovrin::sql::mysql
