/*
 * Turns responses into HTTP/1.x bytes and checks or splits parts of a parsed request, without
 * touching a socket. On the way in, CheckFraming judges the fields that delimit a request and
 * SplitTarget divides its target into path and query. On the way out, AppendHead writes the head,
 * settles whether the connection stays open and says whether the buffered body follows;
 * StreamsBody answers that for streamed bodies, whose pieces go through AppendChunk. The Append
 * functions add to the caller's buffer, and the only state kept between calls is each thread's
 * cached date.
 */
#include "internal/platform/http/wire.hpp"

#include <charconv>
#include <chrono>
#include <cstddef>
#include <ctime>

namespace ovrin::http::wire {

namespace {

constexpr std::size_t kDateLen = 29;  // "Sun, 06 Nov 1994 08:49:37 GMT"

// Changes ASCII letters only, so comparisons do not depend on the locale.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Whether a comma-separated header value lists token (case-insensitively).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    // Without a comma, find gives npos and substr takes the whole rest, which makes it the last
    // item.
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The characters HTTP allows in a field name. Colons, blanks and control characters are not among
// them, so an accepted name cannot break its line.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void AppendUint(std::string& out, std::uint64_t v) {
  // A 64-bit number has at most 20 digits, so the conversion cannot run out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

// A value with CR or LF would let a handler smuggle header lines or a second
// response into the stream; those bytes become spaces.
void AppendValue(std::string& out, std::string_view value) {
  if (value.find_first_of("\r\n") == std::string_view::npos) {
    out.append(value);
    return;
  }
  for (char c : value) out.push_back((c == '\r' || c == '\n') ? ' ' : c);
}

// Writes exactly kDateLen bytes to out, without a terminating zero; the caller provides the room.
// The names come from fixed tables, so the locale has no influence.
void FormatDateInto(std::int64_t unix_seconds, char* out) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  const char* day = kDays[tm.tm_wday % 7];
  const char* month = kMonths[tm.tm_mon % 12];
  // tm_year counts from 1900, so 1994 arrives as 94 and is written below as 19 and 94. The
  // remainder keeps the year to four digits and the layout to its fixed width.
  const int year = (tm.tm_year + 1900) % 10000;
  out[0] = day[0];
  out[1] = day[1];
  out[2] = day[2];
  out[3] = ',';
  out[4] = ' ';
  two(out + 5, tm.tm_mday);
  out[7] = ' ';
  out[8] = month[0];
  out[9] = month[1];
  out[10] = month[2];
  out[11] = ' ';
  two(out + 12, year / 100);
  two(out + 14, year % 100);
  out[16] = ' ';
  two(out + 17, tm.tm_hour);
  out[19] = ':';
  two(out + 20, tm.tm_min);
  out[22] = ':';
  two(out + 23, tm.tm_sec);
  out[25] = ' ';
  out[26] = 'G';
  out[27] = 'M';
  out[28] = 'T';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Formats the date anew only when the second has changed. The cache belongs to the thread and
// needs no lock, but the view points into it: a later call on the same thread may overwrite the
// text, and it must not outlive the thread.
std::string_view HttpDate() {
  thread_local std::int64_t cached_second = -1;
  thread_local char cached[kDateLen];
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  if (second != cached_second) {
    FormatDateInto(second, cached);
    cached_second = second;
  }
  return {cached, kDateLen};
}

std::string FormatHttpDate(std::int64_t unix_seconds) {
  std::string out(kDateLen, ' ');
  FormatDateInto(unix_seconds, out.data());
  return out;
}

// Gives 0 for acceptable framing, otherwise the status to answer with. The loop only gathers facts
// and the verdict comes after it, so a Content-Length is judged alike before or after a
// Transfer-Encoding.
int CheckFraming(const Request& r) {
  // One pass over the fields, allocating nothing: this runs for every request.
  int hosts = 0;
  int lengths = 0;
  bool length_ok = true;
  bool encoded = false;       // a Transfer-Encoding field was seen
  bool chunked_last = false;  // the codings so far end with chunked
  bool after_chunked = false;  // a coding came after chunked
  bool other = false;  // a coding other than chunked
  for (const auto& [name, value] : r.headers.Fields()) {
    if (EqualFold(name, "Host")) {
      ++hosts;
    } else if (EqualFold(name, "Content-Length")) {
      // One field with one number: a list ("5, 5") or a repeated field is
      // refused even when the values agree, as not every reader agrees.
      ++lengths;
      length_ok = length_ok && AllDigits(value);
    } else if (EqualFold(name, "Transfer-Encoding")) {
      encoded = true;
      std::string_view rest = value;
      while (true) {
        const std::size_t comma = rest.find(',');
        std::string_view coding = TrimBlanks(rest.substr(0, comma));
        // Drops parameters, so that "chunked;x=1" still counts as chunked.
        coding = TrimBlanks(coding.substr(0, coding.find(';')));
        if (!coding.empty()) {
          // Must come before the next line, while chunked_last still describes the previous
          // coding. With "chunked, gzip" the second turn sets after_chunked and then clears
          // chunked_last. The flags carry over between fields, so chunked in two fields is caught
          // as well.
          after_chunked = after_chunked || chunked_last;
          chunked_last = EqualFold(coding, "chunked");
          other = other || !chunked_last;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  if (hosts > 1 || (hosts == 0 && r.version >= 11)) return 400;
  if (lengths > 1 || !length_ok) return 400;
  if (!encoded) return 0;
  if (r.version < 11 || lengths > 0 || !chunked_last || after_chunked) return 400;
  // "gzip, chunked" gets this far: the end of its body can be found, but the inner coding is not
  // supported.
  return other ? 501 : 0;
}

// Overwrites both outputs. The target must not be a view into either of them, as they are cleared
// while it is still being read.
void SplitTarget(std::string_view target, std::string& path, std::string& raw_query) {
  std::string_view raw_path = target;
  raw_query.clear();
  if (const std::size_t q = target.find('?'); q != std::string_view::npos) {
    raw_path = target.substr(0, q);
    raw_query.assign(target.substr(q + 1));
  }
  // Absolute form ("http://host/path"), as proxies send it: the path starts
  // after the authority.
  if (!raw_path.empty() && raw_path.front() != '/') {
    if (const std::size_t scheme = raw_path.find("://"); scheme != std::string_view::npos) {
      const std::size_t slash = raw_path.find('/', scheme + 3);
      raw_path = slash == std::string_view::npos ? std::string_view("/") : raw_path.substr(slash);
    }
  }
  path.clear();
  if (raw_path.find('%') == std::string_view::npos) {
    path.append(raw_path);
    return;
  }
  for (std::size_t i = 0; i < raw_path.size(); ++i) {
    if (raw_path[i] != '%') {
      path.push_back(raw_path[i]);
      continue;
    }
    // Both digits must lie within the path; a failed first digit also keeps the second from being
    // read.
    const int hi = i + 2 < raw_path.size() ? HexValue(raw_path[i + 1]) : -1;
    const int lo = hi >= 0 ? HexValue(raw_path[i + 2]) : -1;
    if (lo < 0) {
      // One bad escape leaves the whole path undecoded, including escapes already converted.
      path.assign(raw_path);
      return;
    }
    // Decodes once only: %41 gives 4 * 16 + 1 = 65, or 'A', while %2520 becomes %20 and stays so.
    path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
}

// Appends everything up to the blank line and returns whether the caller has to add the buffered
// body. keep_alive goes both in and out: it may turn from true to false here, but not back.
bool AppendHead(std::string& out, const ResponseWriter& w, unsigned version, bool head_request,
                bool& keep_alive) {
  int status = w.Status();
  // The status line needs a three-digit code.
  if (status < 100 || status > 999) status = 500;
  const std::string& body = w.BodyView();
  // 1xx, 204 and 304 responses end with their header block.
  const bool body_allowed = status >= 200 && status != 204 && status != 304;

  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  AppendUint(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  if (std::string_view text = StatusText(status); !text.empty()) {
    out.append(text);
  } else {
    out.append("status code ");
    AppendUint(out, static_cast<std::uint64_t>(status));
  }
  out.append("\r\n");

  bool has_date = false;
  bool has_connection = false;
  std::string_view declared_length;
  for (const auto& [name, value] : w.Header().Fields()) {
    if (!IsToken(name)) continue;
    // The body is sent whole, so the server frames it: a declared length is
    // only believed for HEAD, where the body is not sent at all.
    if (EqualFold(name, "Content-Length")) {
      if (declared_length.empty() && AllDigits(value)) declared_length = value;
      continue;
    }
    if (EqualFold(name, "Transfer-Encoding")) continue;
    if (EqualFold(name, "Date")) has_date = true;
    if (EqualFold(name, "Connection")) {
      has_connection = true;
      // The handler's own field is passed on, so the flag has to follow it, or the server would
      // keep open a connection announced as closing.
      if (HasToken(value, "close")) keep_alive = false;
    }
    out.append(name);
    out.append(": ");
    AppendValue(out, value);
    out.append("\r\n");
  }
  if (!has_date) {
    out.append("Date: ");
    out.append(HttpDate());
    out.append("\r\n");
  }
  const bool streamed = w.Streams();
  if (body_allowed && streamed) {
    // Its length is known only at its end: HTTP/1.1 frames it in chunks,
    // HTTP/1.0 by closing the connection after it.
    if (version == 10) {
      keep_alive = false;
    } else {
      out.append("Transfer-Encoding: chunked\r\n");
    }
  } else if (body_allowed) {
    out.append("Content-Length: ");
    // A declared length counts only if the handler wrote no body; otherwise the size of what it
    // wrote is used.
    if (head_request && body.empty() && !declared_length.empty()) {
      out.append(declared_length);
    } else {
      AppendUint(out, body.size());
    }
    out.append("\r\n");
  }
  if (!has_connection) {
    // Only a departure from the version's default is announced: HTTP/1.1 stays open unless told
    // otherwise, HTTP/1.0 closes.
    if (!keep_alive) {
      out.append("Connection: close\r\n");
    } else if (version == 10) {
      out.append("Connection: keep-alive\r\n");
    }
  }
  out.append("\r\n");
  return body_allowed && !head_request && !streamed && !body.empty();
}

// HEAD, 1xx, 204 and 304 answers have no body, and a client would read bytes sent after them as
// the next response.
bool StreamsBody(const ResponseWriter& w, bool head_request) {
  const int status = w.Status();
  return w.Streams() && !head_request && status >= 200 && status <= 999 && status != 204 && status != 304;
}

// Frames one piece as hex size, data and line break, or adds it bare when not chunked. The closing
// chunk of size 0 is left to the caller.
void AppendChunk(std::string& out, std::string_view piece, bool chunked) {
  if (!chunked) {
    out.append(piece);
    return;
  }
  if (piece.empty()) return;  // an empty chunk would end the body
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[16];
  std::size_t n = 0;
  // Yields the lowest digit first, hence the backward loop after it: 26 gives 'a' then '1' and is
  // written as "1a". Sixteen digits are enough for a 64-bit size.
  for (std::size_t v = piece.size(); v != 0; v >>= 4) digits[n++] = kHex[v & 0xf];
  while (n > 0) out.push_back(digits[--n]);
  out.append("\r\n");
  out.append(piece);
  out.append("\r\n");
}

void AppendErrorResponse(std::string& out, int status) {
  std::string_view text = StatusText(status);
  out.append("HTTP/1.1 ");
  AppendUint(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  out.append(text);
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: ");
  out.append(HttpDate());
  out.append("\r\nContent-Length: ");
  // The 4 covers a three-digit status and a blank, so "400 Bad Request" has 4 + 11 = 15 bytes. It
  // has to match the body written below.
  AppendUint(out, 4 + text.size());
  out.append("\r\n\r\n");
  AppendUint(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  out.append(text);
}

}  // namespace ovrin::http::wire
