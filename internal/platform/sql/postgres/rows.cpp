/*
 * Streams query results from a libpq connection one row at a time. Next takes a result, decodes
 * its tuples in turn into one reused row, and asks for another result when they run out. Describe
 * must have set up the columns first, since decoding relies on their types. The end of the
 * results, an error or Close releases the connection, after which Next returns false and Close
 * succeeds.
 */
#include "internal/platform/sql/postgres/conn.hpp"

namespace ovrin::sql::postgres {

PgRows::~PgRows() {
  (void)Close();
}

void PgRows::Describe(const PGresult* res) {
  const int n = PQnfields(res);
  columns_.clear();
  types_.clear();
  kinds_.clear();
  columns_.reserve(static_cast<std::size_t>(n));
  types_.reserve(static_cast<std::size_t>(n));
  kinds_.reserve(static_cast<std::size_t>(n));
  for (int c = 0; c < n; ++c) {
    columns_.emplace_back(PQfname(res, c));
    types_.push_back(PQftype(res, c));
    // Text columns get kNone, which sends Decode down its text path.
    kinds_.push_back(PQfformat(res, c) == 1 ? conn_->KnownKind(types_.back()) : BinaryKind::kNone);
  }
  row_.assign(columns_.size(), Value());
}

errors::Status PgRows::Decode(const PGresult* res, int row) {
  for (std::size_t c = 0; c < types_.size(); ++c) {
    const int col = static_cast<int>(c);
    // PQgetvalue returns an empty string for NULL too, so only this test tells the two apart.
    if (PQgetisnull(res, row, col) != 0) {
      row_[c] = Value();
      continue;
    }
    const std::string_view data(PQgetvalue(res, row, col),
                                static_cast<std::size_t>(PQgetlength(res, row, col)));
    auto value = kinds_[c] == BinaryKind::kNone ? DecodeValue(types_[c], data)
                                                 : DecodeBinaryValue(kinds_[c], types_[c], data);
    if (!value) return errors::Fail(errors::Wrap("column " + columns_[c], value.error()));
    row_[c] = std::move(*value);
  }
  return {};
}

void PgRows::End() {
  // Another reader may be registered by now, so the pointer is cleared only if it still names this
  // one.
  if (conn_ != nullptr && conn_->rows_ == this) conn_->rows_ = nullptr;
  conn_ = nullptr;
  watch_.reset();
  current_.reset();
}

errors::Error PgRows::Fail(errors::Error err) {
  current_.reset();
  // Leftover results are read off before letting go; the drain's own status is dropped so the
  // caller gets the first error.
  if (conn_ != nullptr && !conn_->Broken()) (void)conn_->Drain(ctx_, watch_);
  End();
  return err;
}

errors::Result<bool> PgRows::Next() {
  if (conn_ == nullptr) return false;
  for (;;) {
    if (current_) {
      if (next_row_ < PQntuples(current_.get())) {
        if (auto st = Decode(current_.get(), next_row_++); !st)
          return errors::Fail(Fail(st.error()));
        return true;
      }
      // A result without tuples, such as a plain command's, also ends up here, and the loop moves
      // on.
      current_.reset();
      next_row_ = 0;
    }
    auto res = conn_->NextResult(ctx_, watch_);
    if (!res) {
      End();
      return errors::Fail(res.error());
    }
    if (!*res) {
      End();
      return false;
    }
    switch (PQresultStatus(res->get())) {
      case PGRES_SINGLE_TUPLE:
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        current_ = std::move(*res);
        next_row_ = 0;
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // Must precede End, which nulls conn_.
        conn_->broken_.store(true);
        End();
        return errors::Fail("postgres: COPY is not supported");
      default:
        // A failure part-way, such as a division by zero at some row.
        return errors::Fail(Fail(conn_->ResultError(res->get())));
    }
  }
}

errors::Status PgRows::Close() {
  if (conn_ == nullptr) return {};
  if (conn_->Broken()) {  // nothing more can be read from it
    End();
    return {};
  }
  current_.reset();
  auto st = conn_->Drain(ctx_, watch_);
  End();
  return st;
}

}  // namespace ovrin::sql::postgres
