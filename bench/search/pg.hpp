#pragma once

// One plain libpq connection for the search benchmarks' set-up work: making
// databases, loading the corpus by binary COPY, building indexes with
// session settings of their own. The measured calls go through the
// repository and the service, never through this.

#include <libpq-fe.h>

#include <cstddef>
#include <string>

#include "bench/search/corpus.hpp"

namespace ovrin::bench::search {

class PgConn {
 public:
  PgConn() = default;
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;
  ~PgConn();

  // Empty on success, else the reason.
  std::string Connect(const std::string& dsn);
  std::string Exec(const std::string& sql);
  // The first column of the first row, as text; empty on error (see *error).
  std::string Scalar(const std::string& sql, std::string* error);
  // Runs sql with one text parameter and reads every row; the row count, or
  // -1 (see *error).
  long QueryCount(const std::string& sql, const std::string& param, std::string* error);
  // Appends rows [first, first + count) of the corpus to the memories table
  // by binary COPY: active, source "bench", type "insight", created and
  // updated one second apart going back from now.
  std::string CopyMemories(const Corpus& corpus, std::size_t first, std::size_t count);

 private:
  PGconn* conn_ = nullptr;
};

// The DSN with its database name replaced.
std::string WithDatabase(const std::string& dsn, const std::string& name);

}  // namespace ovrin::bench::search
