/*
 * Turns a connection string into a Config, and a Config back into a string. Reading first finds
 * where the network part starts, because the credentials before it are unescaped and may hold any
 * separator; only then are the user, password, address, database name and parameters cut out. The
 * first step that fails ends the parse with an error, so a half-filled Config is never returned.
 * Writing leaves out parameters that still have their default and escapes whatever follows the
 * address. The two directions mirror each other: a separator or escaping rule changed on one side
 * must be changed on the other.
 */
#include "internal/platform/sql/mysql/dsn.hpp"

#include <charconv>
#include <optional>

namespace ovrin::sql::mysql {

namespace {

// Gives refusals their common prefix, which the tests look for at the start of the message.
errors::Error Invalid(std::string_view what) {
  return errors::Error("invalid DSN: " + std::string(what));
}

std::string Quote(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// -1 marks a character that is no hexadecimal digit, so Unescape can check both digits before it
// uses either.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" and two hexadecimal digits is that byte; any other "%" stands for itself,
// so that a password written as it is keeps a lone "%".
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text. In "%41" the "%" is at 0 and 2 < 3 holds; in "a%4" it
    // is at 1, 3 < 3 fails, and the "%" is copied as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own increment skips the "%".
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Everything but the unreserved characters of URLs is escaped, "%" included,
// which is what makes any text read back unchanged.
void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : s) {
    if (IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      // A plain char may be signed, and a negative one would index outside kHex. As unsigned, the
      // byte 0xC3 gives 12 and 3 and is written "%C3".
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
}

// The empty name is accepted because the network may be left out, as in "u:p@/d"; ParseDSN then
// takes it as tcp.
bool KnownNet(std::string_view net) {
  return net.empty() || net == "tcp" || net == "tcp4" || net == "tcp6" || net == "unix";
}

// The views point into the connection string that was searched, so a NetPart must not outlive that
// text.
struct NetPart {
  std::string_view net;
  std::string_view addr;
  std::size_t slash = 0;  // index of the "/" before the database name
};

// Reads "net[(addr)]/" starting at pos.
std::optional<NetPart> MatchNet(std::string_view s, std::size_t pos) {
  // For "tcp(h:1)/d" read from 0, the name is "tcp", the address "h:1" and slash 8. The name may
  // be empty, so a bare "/" matches as well.
  std::size_t i = pos;
  while (i < s.size() && IsAlnum(s[i])) ++i;
  NetPart part;
  part.net = s.substr(pos, i - pos);
  if (i < s.size() && s[i] == '(') {
    const std::size_t close = s.find(')', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    part.addr = s.substr(i + 1, close - i - 1);
    i = close + 1;
  }
  // The slash must come directly after the name or the closing parenthesis. This is what tells a
  // network part from password text that merely follows an "@".
  if (i >= s.size() || s[i] != '/') return std::nullopt;
  part.slash = i;
  return part;
}

// The right-most "@" followed by a network part whose name passes accept.
template <class Accept>
std::optional<std::pair<std::size_t, NetPart>> FindUserEnd(std::string_view s, Accept accept) {
  // Searching from the right lets a password hold a complete network part: in
  // "u:a@tcp(x)/f@tcp(h:1)/d" the last "@" wins and the password is "a@tcp(x)/f".
  std::size_t pos = s.rfind('@');
  while (pos != std::string_view::npos) {
    if (auto part = MatchNet(s, pos + 1); part && accept(part->net)) {
      return std::make_pair(pos, *part);
    }
    // At 0 there is nothing further left, and pos - 1 would wrap round to npos and start the
    // search again from the end.
    if (pos == 0) break;
    pos = s.rfind('@', pos - 1);
  }
  return std::nullopt;
}

std::optional<int> ParsePort(std::string_view s) {
  int port = 0;
  const auto* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, port);
  // from_chars stops at the first character that is no digit, so "80x" parses as 80 and is only
  // refused because ptr is not at the end. A number too large for int comes back as an error in
  // ec.
  if (s.empty() || ec != std::errc() || ptr != end || port < 1 || port > 65535) return std::nullopt;
  return port;
}

// Splits the address into host and port. A part that is left out keeps the value cfg already
// holds, so "h" alone leaves the default port in place.
errors::Status ParseTCPAddress(std::string_view addr, Config& cfg) {
  if (addr.empty()) return {};  // the defaults
  std::string_view host = addr;
  std::string_view port;
  // Tells "h", which has no port, from "h:", whose port is empty and is refused by ParsePort.
  bool has_port = false;
  if (addr.front() == '[') {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos) return errors::Fail(Invalid("unterminated IPv6 address"));
    // The brackets are dropped: "[::1]:4000" gives the host "::1" and leaves ":4000" in rest.
    // Address puts them back.
    host = addr.substr(1, close - 1);
    const std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return errors::Fail(Invalid("malformed address " + Quote(addr)));
      port = rest.substr(1);
      has_port = true;
    }
  } else if (const std::size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    has_port = true;
    // The split was made at the last colon, so another one in the host means an unbracketed IPv6
    // address, where host and port cannot be told apart. "::1" splits into ":" and "1" and is
    // refused here.
    if (host.find(':') != std::string_view::npos) {
      return errors::Fail(
          Invalid("an IPv6 address must be written in brackets: [" + std::string(addr) + "]:port"));
    }
  }
  if (host.empty()) return errors::Fail(Invalid("missing host in " + Quote(addr)));
  cfg.host = std::string(host);
  if (has_port) {
    auto p = ParsePort(port);
    if (!p) return errors::Fail(Invalid("invalid port in " + Quote(addr)));
    cfg.port = *p;
  }
  return {};
}

std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// Names that end up inside SQL text (SET NAMES ... COLLATE x) must be plain words.
bool IsName(std::string_view v, bool allow_comma) {
  if (v.empty()) return false;
  for (const char c : v) {
    if (!IsAlnum(c) && c != '_' && !(allow_comma && c == ',')) return false;
  }
  return true;
}

// Stores one decoded parameter in cfg. Names are matched with their exact case. A known parameter
// given twice keeps its last value, while unknown ones are appended each time.
errors::Status ApplyParam(const std::string& key, const std::string& value, Config& cfg) {
  auto bad = [&key, &value] {
    return errors::Fail(Invalid("invalid value for " + key + ": " + Quote(value)));
  };
  auto duration = [&](timeutil::Duration& out) -> errors::Status {
    auto d = timeutil::ParseDuration(value);
    // Zero passes, since it stands for no limit in Config; a negative duration such as "-1s" does
    // not.
    if (!d || d->count() < 0) return bad();
    out = *d;
    return {};
  };
  auto boolean = [&](bool& out) -> errors::Status {
    auto b = ParseBool(value);
    if (!b) return bad();
    out = *b;
    return {};
  };
  if (key == "parseTime") return boolean(cfg.parse_time);
  if (key == "multiStatements") return boolean(cfg.multi_statements);
  if (key == "interpolateParams") return boolean(cfg.interpolate_params);
  if (key == "timeout") return duration(cfg.timeout);
  if (key == "readTimeout") return duration(cfg.read_timeout);
  if (key == "writeTimeout") return duration(cfg.write_timeout);
  if (key == "tls") {
    // The two words are tried before ParseBool, which knows neither of them and would send them to
    // the error below.
    if (value == "skip-verify") {
      cfg.tls = TLSMode::kSkipVerify;
    } else if (value == "preferred") {
      cfg.tls = TLSMode::kPreferred;
    } else if (auto b = ParseBool(value)) {
      cfg.tls = *b ? TLSMode::kVerify : TLSMode::kDisabled;
    } else {
      return errors::Fail(Invalid("tls " + Quote(value) +
                                  " is not supported (true, false, skip-verify, preferred)"));
    }
    return {};
  }
  if (key == "loc") {
    if (value != "UTC" && value != "Local") {
      return errors::Fail(Invalid("loc " + Quote(value) +
                                  " is not supported: sessions run in UTC (use UTC or Local)"));
    }
    cfg.loc = value;
    return {};
  }
  if (key == "charset") {
    if (!IsName(value, true)) return bad();
    cfg.charset = value;
    return {};
  }
  if (key == "collation") {
    if (!IsName(value, false)) return bad();
    cfg.collation = value;
    return {};
  }
  cfg.other_params.emplace_back(key, value);
  return {};
}

errors::Status ParseParams(std::string_view params, Config& cfg) {
  while (!params.empty()) {
    const std::size_t amp = params.find('&');
    // Items are split while still escaped, so an "&" or "=" written as "%26" or "%3D" stays part
    // of its key or value: "note=a%26b" becomes note with "a&b".
    const std::string_view item = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    // Doubled or trailing "&" leave empty items, which are skipped.
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    // Without "=" the whole item is the key and the value is empty.
    const std::string key = Unescape(item.substr(0, eq));
    const std::string value =
        eq == std::string_view::npos ? std::string() : Unescape(item.substr(eq + 1));
    if (auto st = ApplyParam(key, value, cfg); !st) return st;
  }
  return {};
}

// The caller passes the same flag to each call for one string, so the first parameter written gets
// "?" and the later ones "&".
void AppendParam(std::string& out, bool& first, std::string_view key, std::string_view value) {
  out.push_back(first ? '?' : '&');
  first = false;
  AppendEscaped(out, key);
  out.push_back('=');
  AppendEscaped(out, value);
}

}  // namespace

errors::Result<Config> ParseDSN(std::string_view dsn) {
  Config cfg;
  std::optional<std::size_t> user_end;
  NetPart part;
  // Known networks are tried first, so an "@foo/" further right is passed over in favour of an
  // earlier "@tcp(h)/". The later branches handle a string without a user part, then only choose
  // the error message.
  if (auto found = FindUserEnd(dsn, KnownNet)) {
    user_end = found->first;
    part = found->second;
  } else if (auto start = MatchNet(dsn, 0)) {
    part = *start;  // no user part
  } else if (auto odd = FindUserEnd(dsn, [](std::string_view) { return true; })) {
    return errors::Fail(Invalid("unknown network " + Quote(odd->second.net)));
  } else if (dsn.find('/') == std::string_view::npos) {
    return errors::Fail(Invalid("missing the slash separating the database name"));
  } else {
    return errors::Fail(Invalid("malformed user or network part"));
  }
  // Needed for the branch without a user part, where MatchNet accepts any name, as in "udp(h)/d".
  if (!KnownNet(part.net)) return errors::Fail(Invalid("unknown network " + Quote(part.net)));

  if (user_end) {
    const std::string_view userinfo = dsn.substr(0, *user_end);
    // The first colon ends the user: "a@b:x@y" is the user "a@b" with the password "x@y". A
    // missing password and an empty one both leave the field empty.
    const std::size_t colon = userinfo.find(':');
    cfg.user = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) cfg.password = std::string(userinfo.substr(colon + 1));
  }

  if (part.net == "unix") {
    cfg.net = "unix";
    cfg.socket = part.addr.empty() ? std::string("/tmp/mysql.sock") : std::string(part.addr);
  } else {
    cfg.net = part.net.empty() ? std::string("tcp") : std::string(part.net);
    if (auto st = ParseTCPAddress(part.addr, cfg); !st) return errors::Fail(st.error());
  }

  // The "?" is looked for only after the slash, because the password may hold one too.
  const std::string_view rest = dsn.substr(part.slash + 1);
  const std::size_t question = rest.find('?');
  cfg.db = Unescape(rest.substr(0, question));
  // Checked after decoding, since "%00" only becomes a NUL there.
  if (cfg.db.find('\0') != std::string::npos) return errors::Fail(Invalid("NUL in database name"));
  if (question != std::string_view::npos) {
    if (auto st = ParseParams(rest.substr(question + 1), cfg); !st) return errors::Fail(st.error());
  }
  return cfg;
}

// FormatDSN puts this text into the connection string, so it must stay in a form that MatchNet and
// ParseTCPAddress read back, whatever suits the messages.
std::string Address(const Config& cfg) {
  if (cfg.net == "unix") return "unix(" + cfg.socket + ")";
  std::string out = cfg.net + "(";
  // In brackets when it holds ":" (IPv6), and when it starts with "[",
  // which the parser would otherwise take for the opening bracket.
  if (cfg.host.find(':') != std::string::npos || cfg.host.starts_with('[')) {
    out += "[" + cfg.host + "]";
  } else {
    out += cfg.host;
  }
  out += ":" + std::to_string(cfg.port) + ")";
  return out;
}

errors::Result<std::string> FormatDSN(const Config& cfg) {
  // "a:b" would be read back as the user "a", with the rest taken into the password.
  if (cfg.user.find(':') != std::string::npos) {
    return errors::Fail(Invalid("a user name with \":\" cannot be written in this form"));
  }
  // It would be written escaped, and read back refused.
  if (cfg.db.find('\0') != std::string::npos) return errors::Fail(Invalid("NUL in database name"));
  std::string out;
  // With neither user nor password no "@" is written, and ParseDSN reads the network part from the
  // start.
  if (!cfg.user.empty() || !cfg.password.empty()) {
    // As they are: the network part that follows marks where they end, and
    // everything after it is escaped, so nothing there can be taken for it.
    out += cfg.user;
    if (!cfg.password.empty()) {
      out.push_back(':');
      out += cfg.password;
    }
    out.push_back('@');
  }
  out += Address(cfg);
  out.push_back('/');
  AppendEscaped(out, cfg.db);

  // From here on a parameter is written only when it differs from its default in Config; ParseDSN
  // starts from those defaults and so restores what is left out. A new field in Config needs a
  // line here and one in ApplyParam.
  bool first = true;
  if (cfg.parse_time) AppendParam(out, first, "parseTime", "true");
  switch (cfg.tls) {
    case TLSMode::kDisabled:
      break;
    case TLSMode::kVerify:
      AppendParam(out, first, "tls", "true");
      break;
    case TLSMode::kSkipVerify:
      AppendParam(out, first, "tls", "skip-verify");
      break;
    case TLSMode::kPreferred:
      AppendParam(out, first, "tls", "preferred");
      break;
  }
  if (cfg.timeout.count() != 0)
    AppendParam(out, first, "timeout", timeutil::FormatDuration(cfg.timeout));
  if (cfg.read_timeout.count() != 0) {
    AppendParam(out, first, "readTimeout", timeutil::FormatDuration(cfg.read_timeout));
  }
  if (cfg.write_timeout.count() != 0) {
    AppendParam(out, first, "writeTimeout", timeutil::FormatDuration(cfg.write_timeout));
  }
  if (cfg.loc != "UTC") AppendParam(out, first, "loc", cfg.loc);
  if (!cfg.charset.empty()) AppendParam(out, first, "charset", cfg.charset);
  if (!cfg.collation.empty()) AppendParam(out, first, "collation", cfg.collation);
  if (cfg.multi_statements) AppendParam(out, first, "multiStatements", "true");
  if (cfg.interpolate_params) AppendParam(out, first, "interpolateParams", "true");
  for (const auto& [key, value] : cfg.other_params) AppendParam(out, first, key, value);
  return out;
}

}  // namespace ovrin::sql::mysql
