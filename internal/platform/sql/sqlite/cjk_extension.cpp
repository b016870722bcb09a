// The CJK tokenizer as a loadable SQLite extension, for the other clients
// of a tenant file: its full-text triggers need the tokenizer, so without it
// the sqlite3 shell (or any program) cannot change a memory's content.
//   sqlite3 tenants/ovrins.db
//   sqlite> .load build/release/internal/platform/sql/sqlite/libovrin_cjk
// The host must use the system's libsqlite3, as the shell and Python do: the
// tokenizer calls it directly.

#include <sqlite3ext.h>

#include <cstring>

#include "internal/platform/sql/sqlite/cjk_tokenizer.hpp"

SQLITE_EXTENSION_INIT1

extern "C" int sqlite3_ovrincjk_init(sqlite3* db, char** error, const sqlite3_api_routines* api) {
  SQLITE_EXTENSION_INIT2(api);
  auto st = ovrin::sql::sqlite::RegisterCjkTokenizer(db);
  if (st) return SQLITE_OK;
  if (error != nullptr) {
    const std::string message = st.error().Message();
    *error = static_cast<char*>(sqlite3_malloc(static_cast<int>(message.size() + 1)));
    if (*error != nullptr) std::memcpy(*error, message.c_str(), message.size() + 1);
  }
  return SQLITE_ERROR;
}
