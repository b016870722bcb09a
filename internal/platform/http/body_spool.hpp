#pragma once

// Private to the HTTP server: a request body written to a local file as it
// arrives, on the connection's thread, and read back by the handler once it
// is whole (Handler::SpoolsBody).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/http/body_budget.hpp"
#include "internal/platform/http/http.hpp"

namespace ovrin::http::detail {

// The file has no name from the moment it exists (O_TMPFILE, or a name
// unlinked at once), so it goes with its descriptor whichever way the
// request ends (handler done, client gone, shutdown, a crash). Its share of
// the spool budget follows the bytes written and is given back with it.
class BodySpool final : public BodyStream {
 public:
  // An empty spool in dir, which is created (with its parents) when
  // missing; an empty dir means the system's temporary directory.
  static errors::Result<std::shared_ptr<BodySpool>> Open(const std::string& dir, BodyBudget& budget);

  BodySpool(int fd, BodyBudget& budget) : fd_(fd), lease_(budget) {}
  ~BodySpool() override;

  // Connection side, before the handler runs.
  // Takes the budget for data and writes it; false from Reserve when the
  // budget lacks room (nothing written).
  [[nodiscard]] bool Reserve(std::uint64_t more);
  errors::Status Append(std::string_view data);
  [[nodiscard]] std::uint64_t Size() const { return size_; }
  // The body went on past what is spooled: a reader that comes to the end
  // of the file fails with "read body: " + why instead of seeing the end.
  void Cut(std::string why) { cut_ = std::move(why); }
  [[nodiscard]] bool IsCut() const { return cut_.has_value(); }

  // Handler side: the spooled bytes from the start; fails once ctx has ended.
  errors::Result<std::size_t> Read(const ctx::Context& ctx, std::span<char> out) override;

 private:
  int fd_;
  BodyLease lease_;
  std::uint64_t size_ = 0;
  std::uint64_t read_ = 0;
  std::optional<std::string> cut_;
};

}  // namespace ovrin::http::detail
