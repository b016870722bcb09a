#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/sql/driver.hpp"

namespace ovrin::sql {

bool SocketQuiet(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    // A closed peer reads as end of file, so POLLIN covers it; POLLHUP and
    // POLLERR are reported whatever is asked.
    const int n = ::poll(&p, 1, 0);
    if (n == 0) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

void AwaitPeerClose(int fd, std::chrono::milliseconds bound) {
  if (fd < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  char drained[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const ssize_t got = ::read(fd, drained, sizeof drained);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;  // end of file (or an error): the session is gone
  }
}

}  // namespace ovrin::sql
