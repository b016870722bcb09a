#pragma once

// The bound on a request's database and model work, and the request's own
// context beside it. The identity middleware bounds the work by bounding
// the request's context; waiting for a write on the client's behalf and
// reading an upload body are not that work and must not end with it.

#include <chrono>

#include "internal/platform/context/context.hpp"
#include "internal/platform/http/http.hpp"

namespace ovrin::handler {

struct WorkBound {
  ctx::Context request;  // the request's own context: ends when the client goes away
  std::chrono::nanoseconds limit{0};
};

// Called by the identity middleware before it bounds r.context.
void setWorkBound(http::Request& r, WorkBound bound);

// The request's own context, which the work bound does not end: for waits
// and body reads. r.context when no bound was set.
ctx::Context unboundedContext(const http::Request& r);

// A context for work that follows a long wait or read: the request's own
// context bounded anew from now, as the middleware bounds the work before
// it; without a bound, a child of r.context. It ends with this object.
class BoundWork {
 public:
  explicit BoundWork(const http::Request& r);
  ~BoundWork() { bound_.cancel(); }
  BoundWork(const BoundWork&) = delete;
  BoundWork& operator=(const BoundWork&) = delete;

  [[nodiscard]] const ctx::Context& Context() const { return bound_.context; }

 private:
  ctx::CancelableContext bound_;
};

}  // namespace ovrin::handler
