// The history of a memory: every version of it and of the memories in its
// superseded_by chain, newest first, a page at a time.

#include <charconv>
#include <cstddef>
#include <string>
#include <utility>

#include "internal/handler/auth.hpp"
#include "internal/handler/respond.hpp"
#include "internal/handler/server.hpp"
#include "internal/handler/stream_budget.hpp"
#include "internal/platform/http/query.hpp"

namespace ovrin::handler {

namespace {

// Versions per page: as many as asked for within bounds, else the default
// (an out-of-range or unreadable limit is not an error, as in the listing).
constexpr std::size_t kHistoryDefaultLimit = 100;
constexpr std::size_t kHistoryMaxLimit = 1000;

std::size_t historyLimit(const http::Request& r) {
  const std::string text = http::QueryValue(r.raw_query, "limit").value_or(std::string());
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return kHistoryDefaultLimit;
  return n >= 1 && n <= kHistoryMaxLimit ? n : kHistoryDefaultLimit;
}

// Writes the page's answer piece by piece, like an export: a page of large
// versions never stands whole as JSON, and a reader that stops reading
// holds it at one piece.
class HistorySource {
 public:
  HistorySource(std::string id, domain::HistoryPage page, log::Logger logger)
      : id_(std::move(id)), page_(std::move(page)), logger_(std::move(logger)), lease_(sharedStreamBudget()) {}

  errors::Result<bool> operator()(const ctx::Context& ctx, std::string& out) {
    if (!lease_.Renew(ctx, kStreamPieceBytes, kStreamRoomWait)) {
      logger_.Warn("memory history: stopped", {{"err", "no room for the next piece"}});
      return errors::Fail("memory history: no room for the next piece");
    }
    if (!started_) {
      started_ = true;
      out.append("{\"id\":");
      json::Writer jw(out);
      jw.String(id_);
      out.append(",\"versions\":[");
    }
    while (next_ < page_.Versions.size() && out.size() < kStreamPieceBytes) {
      if (next_ > 0) out.push_back(',');
      json::Writer jw(out);
      domain::WriteJSON(jw, page_.Versions[next_]);
      if (!jw.Status()) {
        logger_.Error("memory history: encode", {{"memory_id", page_.Versions[next_].MemoryID},
                                                 {"err", jw.Status().error()}});
        return errors::Fail(errors::Wrap("memory history: encode", jw.Status().error()));
      }
      page_.Versions[next_] = domain::MemoryVersion();  // what is written goes
      ++next_;
    }
    if (next_ < page_.Versions.size()) return true;
    out.push_back(']');
    if (page_.Truncated) out.append(",\"truncated\":true");
    if (!page_.Cursor.empty()) {
      out.append(",\"cursor\":");
      json::Writer jw(out);
      jw.String(page_.Cursor);
    }
    out.append("}\n");
    return false;
  }

 private:
  std::string id_;
  domain::HistoryPage page_;
  log::Logger logger_;
  StreamLease lease_;
  std::size_t next_ = 0;
  bool started_ = false;
};

}  // namespace

void Server::memoryHistory(http::ResponseWriter& w, http::Request& r) const {
  const domain::AuthInfo* info = authInfo(r);
  if (info == nullptr) return handleError(w, errors::Error("memory history: no tenant identity"), cfg_.logger);
  auto svc = resolveServices(*info);
  const std::string cursor = http::QueryValue(r.raw_query, "cursor").value_or(std::string());
  auto page = svc->memories->PagedHistory(r.context, r.PathValue("id"), historyLimit(r), cursor);
  if (!page) return handleError(w, page.error(), cfg_.logger);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.StreamBody(HistorySource(std::string(r.PathValue("id")), std::move(*page), cfg_.logger));
}

}  // namespace ovrin::handler
