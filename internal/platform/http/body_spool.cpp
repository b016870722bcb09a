/*
 * Keeps a request body in a nameless temporary file and reads it back from the start. Open obtains
 * the descriptor, then each piece needs Reserve before Append, because Append writes without
 * looking at the budget. Writing follows the descriptor's own position while Read keeps a separate
 * offset in read_, and size_ marks where the written bytes end. Nothing here locks, so writing
 * must be over before reading starts on another thread.
 */
#include "internal/platform/http/body_spool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace ovrin::http::detail {

namespace {

// The budget is taken in steps of this, so that a trickling body does not
// touch the shared counter for every piece.
constexpr std::uint64_t kSpoolStep = 64 * 1024;

errors::Error osError(std::string_view what, const std::string& path, int err) {
  return errors::Error("spool body: " + std::string(what) + " " + path + ": " + std::strerror(err));
}

// Creates each parent in turn: "/a/b" tries "/a", then "/a/b". The search starts at 1 to skip the
// root slash, and EEXIST counts as success, so existing parents or a concurrent creator do no
// harm.
errors::Status makeDirs(const std::string& dir) {
  for (std::size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    const std::string prefix = dir.substr(0, at);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return errors::Fail(osError("create directory", prefix, errno));
    }
    // With npos the prefix was the whole path, so dir itself has just been handled.
    if (at == std::string::npos) return {};
  }
}

int openUnnamed(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Only errors that can mean O_TMPFILE is unsupported lead to the fallback; others, such as
  // ENOENT, go back to Open with errno set.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // A file system without unnamed files: a fresh name, gone at once.
  std::string path = dir + "/spool-XXXXXX";
  // Fills in the X's within path itself, so unlink below gets the real name.
  const int named = ::mkostemp(path.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(path.c_str());
  return named;
}

}  // namespace

errors::Result<std::shared_ptr<BodySpool>> BodySpool::Open(const std::string& where, BodyBudget& budget) {
  std::string dir = where;
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // A relative TMPDIR is ignored.
    dir = tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
  }
  int fd = openUnnamed(dir);
  if (fd < 0 && errno == ENOENT) {
    if (auto st = makeDirs(dir); !st) return errors::Fail(st.error());
    fd = openUnnamed(dir);
  }
  if (fd < 0) return errors::Fail(osError("create file in", dir, errno));
  return std::make_shared<BodySpool>(fd, budget);
}

// lease_ is destroyed after this body, so the budget comes back once the descriptor is closed.
BodySpool::~BodySpool() { ::close(fd_); }

bool BodySpool::Reserve(std::uint64_t more) {
  const std::uint64_t want = size_ + more;
  if (want <= lease_.Bytes()) return true;
  // Rounds up to whole steps: 70000 bytes wanted takes 131072. Near the budget's end that may not
  // fit, so the exact amount is tried next.
  const std::uint64_t step = (want + kSpoolStep - 1) / kSpoolStep * kSpoolStep;
  return lease_.GrowTo(step) || lease_.GrowTo(want);
}

errors::Status BodySpool::Append(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::Error(std::string("spool body: write: ") + std::strerror(errno)));
    data.remove_prefix(static_cast<std::size_t>(n));
    // Counted per write, so size_ stays right after a partial write or a later failure.
    size_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

errors::Result<std::size_t> BodySpool::Read(const ctx::Context& ctx, std::span<char> out) {
  if (auto err = ctx.Err()) return errors::Fail(errors::Wrap("read body", *err));
  if (out.empty()) return std::size_t{0};
  // A cut shows only after all spooled bytes were read.
  if (read_ >= size_) {
    if (cut_) return errors::Fail(errors::Error("read body: " + *cut_));
    return std::size_t{0};
  }
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - read_));
  while (true) {
    // May return fewer bytes than wanted; the next call continues from read_.
    const ssize_t n = ::pread(fd_, out.data(), want, static_cast<off_t>(read_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::Error(std::string("read body: spooled file: ") + std::strerror(errno)));
    // want is above zero here, so 0 means the file is shorter than size_, which must not pass for
    // a normal end.
    if (n == 0) return errors::Fail(errors::Error("read body: spooled file ended early"));
    read_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
}

}  // namespace ovrin::http::detail
