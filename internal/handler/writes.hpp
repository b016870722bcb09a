#pragma once

// The HTTP answer to an accepted write: at once, or, when the client asked
// to wait (Prefer: wait=N), once the write has finished or the wait is over.

#include <chrono>
#include <optional>

#include "internal/platform/http/http.hpp"
#include "internal/service/writes/writer.hpp"

namespace ovrin::handler {

// 202 {"status":"accepted","write_id":...}; or, when the client asked to
// wait, the receipt once the write has finished (200) or the wait is over
// (202), with Preference-Applied. A client that goes away ends the wait,
// never the write. A wait defers the answer (http::ResponseWriter::Await)
// and moves the write into it: the handler returns at once.
void answerAccepted(http::ResponseWriter& w, service::writes::AcceptedWrite accepted,
                    std::optional<std::chrono::seconds> wait);

// 503 with Retry-After: the writes in progress leave no room for this one.
void refuseBusy(http::ResponseWriter& w);

}  // namespace ovrin::handler
