/*
 * Loads generated corpus rows into PostgreSQL and runs set-up statements over one libpq
 * connection. Connect has to succeed before the other calls, which all use the same connection and
 * report failure as text taken from it. CopyMemories builds the binary COPY stream in a string
 * with the Put helpers, sends it in chunks, then collects the server's verdict.
 */
#include "bench/search/pg.hpp"

#include <chrono>
#include <cstring>
#include <string_view>

namespace ovrin::bench::search {

namespace {

// libpq ends its messages with a newline, trimmed here so that callers can embed the text.
std::string LastError(PGconn* conn) {
  std::string e = PQerrorMessage(conn);
  while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
  return e;
}

void PutU16(std::string& b, std::uint16_t v) {
  b.push_back(static_cast<char>(v >> 8));
  b.push_back(static_cast<char>(v & 0xff));
}

// Shifting puts the high byte first whatever the host's byte order: 4 becomes 00 00 00 04.
void PutU32(std::string& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xff));
}

void PutU64(std::string& b, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xff));
}

// A field is its byte length, then the bytes: "bench" is 00 00 00 05 and five characters.
void PutText(std::string& b, std::string_view s) {
  PutU32(b, static_cast<std::uint32_t>(s.size()));
  b.append(s);
}

// pgvector's binary form: dimensions and a reserved word (16 bits each),
// then the floats, all in network order.
void PutVector(std::string& b, const std::vector<float>& v) {
  // The length covers both 16-bit words and the floats: 1536 dimensions give 4 + 6144 = 6148
  // bytes.
  PutU32(b, static_cast<std::uint32_t>(4 + 4 * v.size()));
  PutU16(b, static_cast<std::uint16_t>(v.size()));
  PutU16(b, 0);
  for (const float f : v) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    PutU32(b, bits);
  }
}

}  // namespace

PgConn::~PgConn() {
  if (conn_ != nullptr) PQfinish(conn_);
}

std::string PgConn::Connect(const std::string& dsn) {
  // Stored before the status check, since a failed connection still holds the message and must be
  // finished by the destructor.
  conn_ = PQconnectdb(dsn.c_str());
  if (PQstatus(conn_) != CONNECTION_OK) return "connect: " + LastError(conn_);
  // "does not exist, skipping" and the like are expected here.
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  return {};
}

std::string PgConn::Exec(const std::string& sql) {
  PGresult* res = PQexec(conn_, sql.c_str());
  const ExecStatusType st = PQresultStatus(res);
  std::string error;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) error = sql.substr(0, 60) + ": " + LastError(conn_);
  PQclear(res);
  return error;
}

std::string PgConn::Scalar(const std::string& sql, std::string* error) {
  PGresult* res = PQexec(conn_, sql.c_str());
  std::string out;
  if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) < 1) {
    *error = sql.substr(0, 60) + ": " + LastError(conn_);
  } else {
    // The value points into res, so it is copied before PQclear.
    out = PQgetvalue(res, 0, 0);
  }
  PQclear(res);
  return out;
}

long PgConn::QueryCount(const std::string& sql, const std::string& param, std::string* error) {
  const char* values[] = {param.c_str()};
  // The parameter travels apart from the SQL and needs no quoting. The call returns once all rows
  // have arrived.
  PGresult* res = PQexecParams(conn_, sql.c_str(), 1, nullptr, values, nullptr, nullptr, 0);
  long n = -1;
  if (PQresultStatus(res) == PGRES_TUPLES_OK) {
    n = PQntuples(res);
  } else {
    *error = sql.substr(0, 60) + ": " + LastError(conn_);
  }
  PQclear(res);
  return n;
}

std::string PgConn::CopyMemories(const Corpus& corpus, std::size_t first, std::size_t count) {
  PGresult* res = PQexec(conn_,
                         "COPY memories (id, content, source, embedding, memory_type, agent_id, state, version, "
                         "updated_by, created_at, updated_at) FROM STDIN (FORMAT binary)");
  const bool copying = PQresultStatus(res) == PGRES_COPY_IN;
  PQclear(res);
  if (!copying) return "copy: " + LastError(conn_);

  // Microseconds since 2000-01-01, the epoch of PostgreSQL's timestamps.
  const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() -
                      946'684'800LL * 1'000'000;
  std::string buf;
  // The signature contains a zero byte, hence the explicit length; the flags and an empty header
  // extension follow.
  buf.append("PGCOPY\n\377\r\n\0", 11);
  PutU32(buf, 0);
  PutU32(buf, 0);
  for (std::size_t i = first; i < first + count; ++i) {
    const Row row = corpus.At(i);
    // Row 10 is dated ten seconds before now_us, counted from i and not from first.
    const auto at = static_cast<std::uint64_t>(now_us - static_cast<std::int64_t>(i) * 1'000'000);
    // The field count and the order below must match the column list in the COPY statement.
    PutU16(buf, 11);
    PutText(buf, row.id);
    PutText(buf, row.content);
    PutText(buf, "bench");
    PutVector(buf, row.embedding);
    PutText(buf, "insight");
    PutText(buf, row.agent);
    PutText(buf, "active");
    PutU32(buf, 4);
    PutU32(buf, 1);
    PutText(buf, "bench");
    PutU32(buf, 8);
    PutU64(buf, at);
    PutU32(buf, 8);
    PutU64(buf, at);
    // Flushing past 1 MiB bounds memory and keeps the size within an int.
    if (buf.size() > (1U << 20)) {
      if (PQputCopyData(conn_, buf.data(), static_cast<int>(buf.size())) != 1) return "copy: " + LastError(conn_);
      buf.clear();
    }
  }
  // A field count of -1 marks the end of the data.
  PutU16(buf, 0xffff);
  if (PQputCopyData(conn_, buf.data(), static_cast<int>(buf.size())) != 1 || PQputCopyEnd(conn_, nullptr) != 1) {
    return "copy: " + LastError(conn_);
  }
  std::string error;
  // Errors in the rows surface here, and results must be read until null before the connection
  // takes another command. The first error is kept.
  while ((res = PQgetResult(conn_)) != nullptr) {
    if (PQresultStatus(res) != PGRES_COMMAND_OK && error.empty()) error = "copy: " + LastError(conn_);
    PQclear(res);
  }
  return error;
}

std::string WithDatabase(const std::string& dsn, const std::string& name) {
  const auto query = dsn.find('?');
  // Searching back from the '?' skips slashes in the options: "host/a?x=/t" with name "b" gives
  // "host/b?x=/t".
  const auto slash = dsn.rfind('/', query);
  return dsn.substr(0, slash + 1) + name + (query == std::string::npos ? "" : dsn.substr(query));
}

}  // namespace ovrin::bench::search
