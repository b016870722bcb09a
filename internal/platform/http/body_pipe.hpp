#pragma once

// Private to the HTTP server: a streamed request body on its way from the
// connection, which parses it on its strand, to the handler on a worker.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/http/http.hpp"

namespace ovrin::http::detail {

// Holds up to about `window` bytes that the handler has not read yet. The
// connection stops reading from its socket while the window is full and
// carries on when the handler has read half of it, so a slow handler slows
// the client down instead of filling memory.
class BodyPipe final : public BodyStream {
 public:
  explicit BodyPipe(std::size_t window) : window_(window) {}

  // Connection side, on its strand.
  [[nodiscard]] bool HasRoom() const;
  void Push(std::string_view data);
  // The body ended whole, or could not be read to its end. The first of
  // the two counts.
  void Finish();
  void Fail(errors::Error err);
  // Called when the window is full: arranges for resume to run (on the
  // reading thread) once there is room again, and returns true; returns
  // false, arranging nothing, when there is room already.
  bool WaitForRoom(std::function<void()> resume);

  // Handler side.
  errors::Result<std::size_t> Read(const ctx::Context& ctx, std::span<char> out) override;

 private:
  const std::size_t window_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  std::size_t off_ = 0;  // bytes of buf_ already read
  bool ended_ = false;
  std::optional<errors::Error> err_;
  std::function<void()> resume_;
};

}  // namespace ovrin::http::detail
