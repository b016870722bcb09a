/*
 * Claims a data directory for one process through flock on a LOCK file, whose descriptor
 * DataDirLock owns.
 */
#include "cmd/ovrin-server/data_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace ovrin::server {

// Closing the descriptor releases the lock; the LOCK file itself stays on disk.
DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Result<std::shared_ptr<DataDirLock>> LockDataDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dir) / "tenants", ec);
  if (ec) return errors::Fail("create data directory " + dir + ": " + ec.message());
  const std::string lock = (std::filesystem::path(dir) / "LOCK").string();
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errors::Fail("open " + lock + ": " + std::strerror(errno));
  // Takes ownership before flock runs, so the failure returns below close the descriptor too.
  auto held = std::make_shared<DataDirLock>(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, since building the message may change errno.
    const int err = errno;
    if (err == EWOULDBLOCK) {
      return errors::Fail("data directory " + dir + " is in use by another process (it holds " + lock + ")");
    }
    return errors::Fail("lock " + lock + ": " + std::strerror(err));
  }
  return held;
}

}  // namespace ovrin::server
