#include <poll.h>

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

}  // namespace ovrin::sql
