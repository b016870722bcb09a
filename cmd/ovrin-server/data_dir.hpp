#pragma once

// The data directory of the embedded backend belongs to one process at a
// time: a second one on the same directory would be a second writer of
// every file in it.

#include <memory>
#include <string>

#include "internal/platform/errors/errors.hpp"

namespace ovrin::server {

// Holds an exclusive lock on <dir>/LOCK for as long as it lives.
class DataDirLock {
 public:
  explicit DataDirLock(int fd) : fd_(fd) {}
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock();

 private:
  int fd_;
};

// Creates the directory and its tenants/ folder when missing and takes the
// lock; fails when another process holds it, naming the directory.
errors::Result<std::shared_ptr<DataDirLock>> LockDataDir(const std::string& dir);

}  // namespace ovrin::server
