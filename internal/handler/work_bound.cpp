/*
 * Keeps a request's own context and its time limit as a value on the request, from which later
 * code gets either that context or a new one whose limit starts at the call.
 */
#include "internal/handler/work_bound.hpp"

#include <memory>

namespace ovrin::handler {

namespace {
const http::Request::ValueKey kWorkBoundKey{"workBound"};
}  // namespace

void setWorkBound(http::Request& r, WorkBound bound) {
  r.SetValue<WorkBound>(kWorkBoundKey, std::make_shared<const WorkBound>(std::move(bound)));
}

ctx::Context unboundedContext(const http::Request& r) {
  const WorkBound* b = r.Value<WorkBound>(kWorkBoundKey);
  return b != nullptr ? b->request : r.context;
}

namespace {
ctx::CancelableContext boundFromNow(const http::Request& r) {
  const WorkBound* b = r.Value<WorkBound>(kWorkBoundKey);
  // A limit of zero or less counts as no bound, and the child then follows r.context rather than
  // the stored context.
  if (b == nullptr || b->limit.count() <= 0) return ctx::WithCancel(r.context);
  return ctx::WithTimeout(b->request, std::chrono::duration_cast<ctx::Clock::duration>(b->limit));
}
}  // namespace

BoundWork::BoundWork(const http::Request& r) : bound_(boundFromNow(r)) {}

}  // namespace ovrin::handler
