#pragma once

// The MySQL-protocol driver (MySQL, MariaDB, TiDB) on MariaDB Connector/C.
//
// Sessions run in UTC (time_zone '+00:00') with utf8mb4, every call honours
// its context's cancellation and deadline, and statements with parameters
// travel as server-side prepared statements, cached per connection, so a
// repeated statement costs one round trip. Server errors keep their number
// and SQLSTATE (sql::ServerError) in the text "Error 1062 (23000): ...".

#include <memory>

#include "internal/platform/sql/driver.hpp"

namespace ovrin::sql::mysql {

// Connection strings are read by ParseDSN (dsn.hpp).
std::shared_ptr<sql::Driver> NewDriver();

}  // namespace ovrin::sql::mysql
