// The memory endpoints: writes are accepted at once and carried out in the
// background; reads, updates and deletes are answered when done.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/handler/auth.hpp"
#include "internal/handler/prefer_wait.hpp"
#include "internal/handler/respond.hpp"
#include "internal/handler/server.hpp"
#include "internal/handler/stream_budget.hpp"
#include "internal/handler/work_bound.hpp"
#include "internal/handler/writes.hpp"
#include "internal/platform/http/query.hpp"
#include "internal/platform/strings/trim.hpp"

namespace ovrin::handler {

namespace {

// Body of a create call in one of two shapes: Content with Tags and Metadata, or Messages with
// SessionID and Mode. createMemory picks the shape by which of Content and Messages is filled, and
// AgentID serves both.
struct createMemoryRequest {
  std::string Content;
  std::string AgentID;
  std::vector<std::string> Tags;
  json::RawValue Metadata;
  std::vector<service::IngestMessage> Messages;
  std::string SessionID;
  std::string Mode;
};

// The unnamed pointer only selects the overload by type and is never read. The schema is built on
// the first call and then shared, so the returned reference stays valid for the life of the
// program.
const json::Schema<createMemoryRequest>& JsonSchema(const createMemoryRequest*) {
  static const auto s = json::Schema<createMemoryRequest>()
                            .Field("content", &createMemoryRequest::Content)
                            .Field("agent_id", &createMemoryRequest::AgentID)
                            .Field("tags", &createMemoryRequest::Tags)
                            .Field("metadata", &createMemoryRequest::Metadata)
                            .Field("messages", &createMemoryRequest::Messages)
                            .Field("session_id", &createMemoryRequest::SessionID)
                            .Field("mode", &createMemoryRequest::Mode);
  return s;
}

// Tags is optional so that an empty list, which is a new value, stays distinct from no list at
// all. Content has no such distinction: absent and empty both reach Update as an empty string.
struct updateMemoryRequest {
  std::string Content;
  std::optional<std::vector<std::string>> Tags;  // null or absent: unchanged
  json::RawValue Metadata;                       // absent: unchanged; null: stored as null
};

const json::Schema<updateMemoryRequest>& JsonSchema(const updateMemoryRequest*) {
  static const auto s = json::Schema<updateMemoryRequest>()
                            .Field("content", &updateMemoryRequest::Content)
                            .Field("tags", &updateMemoryRequest::Tags)
                            .Field("metadata", &updateMemoryRequest::Metadata);
  return s;
}

// A decimal integer with an optional sign that fits 64 bits, else absent.
std::optional<std::int64_t> parseInt(std::string_view s) {
  // std::from_chars takes a leading minus but not a plus, so one plus is dropped first: "+7" gives
  // 7, and a lone "+" ends as absent.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The error code catches input without digits and values beyond 64 bits; the pointer check
  // catches leftovers, so "12x" is absent rather than 12.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Pieces are neither trimmed nor dropped: "a,,b" gives "a", "" and "b". Empty input gives one
// empty piece, not an empty list.
std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> parts;
  while (true) {
    const std::size_t comma = s.find(',');
    // With no comma left, find returns npos and substr takes the whole remainder, which is the
    // last piece.
    parts.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    s.remove_prefix(comma + 1);
  }
}

// An If-Match value: "*", or entity tags naming versions ("3", or 3 as
// this service's own ETag has it). A weak tag never matches (If-Match
// compares strongly), nor does anything unreadable.
struct IfMatchTags {
  bool any = false;
  std::vector<std::int64_t> versions;
};

IfMatchTags parseIfMatch(std::string_view value) {
  IfMatchTags tags;
  for (const std::string& part : splitComma(value)) {
    std::string_view tag = strings::TrimSpace(part);
    if (tag == "*") {
      tags.any = true;
      continue;
    }
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
    if (auto v = parseInt(tag); v && *v > 0) tags.versions.push_back(*v);
  }
  return tags;
}

// An absent parameter and an empty one both come back as an empty string, so callers cannot tell
// them apart.
std::string queryParam(const http::Request& r, std::string_view key) {
  return http::QueryValue(r.raw_query, key).value_or(std::string());
}

// The filters of a listing: every parameter but the page's.
domain::MemoryFilter filterFromQuery(const http::Request& r) {
  domain::MemoryFilter filter;
  filter.Query = queryParam(r, "q");
  if (const std::string tags = queryParam(r, "tags"); !tags.empty()) filter.Tags = splitComma(tags);
  filter.Source = queryParam(r, "source");
  filter.State = queryParam(r, "state");
  filter.MemoryType = queryParam(r, "memory_type");
  filter.AgentID = queryParam(r, "agent_id");
  filter.SessionID = queryParam(r, "session_id");
  return filter;
}

// Memories in an export's first database read. It is read before the
// answer starts and its size is not known, so it is small; later reads are
// sized from what the memories read so far weigh.
constexpr std::int64_t kExportFirstPage = 32;
// At most this many memories per read, and about this much JSON.
constexpr std::int64_t kExportPageSize = 1000;
constexpr std::size_t kExportPageBytes = 4 << 20;
// What one such read may take; the export as a whole has no bound.
constexpr std::chrono::seconds kExportPageTimeout{30};

void writeMemory(json::Writer& jw, const domain::Memory& m) { domain::WriteJSON(jw, m); }

}  // namespace

void Server::createMemory(http::ResponseWriter& w, http::Request& r) const {
  createMemoryRequest req;
  if (auto st = decode(r, req); !st) return handleError(w, st.error(), cfg_.logger);
  const domain::AuthInfo* info = authInfo(r);
  if (info == nullptr) return handleError(w, errors::Error("create memory: no tenant identity"), cfg_.logger);

  std::string agent = req.AgentID.empty() ? info->AgentName : req.AgentID;
  const bool hasContent = !strings::TrimSpace(req.Content).empty();
  const bool hasMessages = !req.Messages.empty();
  if (hasMessages && hasContent) {
    return handleError(w, domain::NewValidationError("body", "provide either content or messages, not both"),
                       cfg_.logger);
  }
  if (!hasMessages && !hasContent) {
    return handleError(w, domain::NewValidationError("content", "content or messages required"), cfg_.logger);
  }
  if (!hasMessages && !req.Mode.empty()) {
    return handleError(w, domain::NewValidationError("body", "content mode does not accept mode"), cfg_.logger);
  }

  // A client that is gone, or a request past its time, would never learn of
  // the write; carrying it out anyway makes the client's retry a duplicate.
  if (auto ended = r.context.Err()) return handleError(w, errors::Wrap("create memory", *ended), cfg_.logger);

  auto svc = resolveServices(*info);
  std::string actor = info->AgentName;
  service::writes::Write write;
  if (hasMessages) {
    service::writes::IngestWrite ingest{.actor = std::move(actor), .request = {}};
    ingest.request.Messages = std::move(req.Messages);
    ingest.request.SessionID = std::move(req.SessionID);
    ingest.request.AgentID = std::move(agent);
    ingest.request.Mode = std::move(req.Mode);
    write = std::move(ingest);
  } else {
    write = service::writes::ContentWrite{.agent = std::move(agent),
                                          .actor = std::move(actor),
                                          .content = std::move(req.Content),
                                          .tags = std::move(req.Tags),
                                          .metadata = std::move(req.Metadata)};
  }
  // What the write would fail on is refused now: later it would fail unseen.
  if (auto st = writer_->Check(*svc, write); !st) return handleError(w, st.error(), cfg_.logger);
  const std::optional<std::chrono::seconds> wait = preferWait(r.headers);
  // The wait is the client's to choose, not bounded as database work is.
  const service::writes::WriteWait waitFor{.ctx = unboundedContext(r),
                                           .limit = wait ? std::optional<std::chrono::steady_clock::duration>(*wait)
                                                         : std::nullopt};
  auto accepted = writer_->Accept(std::move(svc), info->TenantID, std::move(write), waitFor);
  if (!accepted) {
    if (errors::Is(accepted.error(), service::writes::ErrBusy)) return refuseBusy(w);
    return handleError(w, errors::Wrap("create memory", accepted.error()), cfg_.logger);
  }
  answerAccepted(w, std::move(*accepted), wait);
}

void Server::listMemories(http::ResponseWriter& w, http::Request& r) const {
  const domain::AuthInfo* info = authInfo(r);
  if (info == nullptr) return handleError(w, errors::Error("list memories: no tenant identity"), cfg_.logger);

  domain::MemoryFilter filter = filterFromQuery(r);
  const auto limit = parseInt(queryParam(r, "limit"));
  filter.Limit = limit && *limit >= 1 && *limit <= 200 ? *limit : 50;
  filter.Offset = parseInt(queryParam(r, "offset")).value_or(0);
  if (filter.Offset < 0) filter.Offset = 0;

  auto svc = resolveServices(*info);
  auto page = svc->memories->Search(r.context, filter);
  if (!page) return handleError(w, page.error(), cfg_.logger);
  respond(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("memories");
    jw.BeginArray();
    for (const domain::Memory& m : page->memories) writeMemory(jw, m);
    jw.EndArray();
    jw.Key("total");
    jw.Int(page->total);
    jw.Key("limit");
    jw.Int(filter.Limit);
    jw.Key("offset");
    jw.Int(filter.Offset);
    jw.EndObject();
  });
}

namespace {

// Produces an export's body piece by piece: each piece holds at most about
// kStreamPieceBytes of lines (one memory more when a line alone is larger),
// and is produced only with room in the shared stream budget. The
// connection asks for a piece only once the last one was written, so a
// reader that stops reading holds its export at one piece until the
// connection's write time-out ends it.
class ExportSource {
 public:
  ExportSource(std::shared_ptr<const service::TenantServices> svc, domain::MemoryFilter filter, std::vector<domain::Memory> first,
               log::Logger logger)
      : svc_(std::move(svc)), filter_(std::move(filter)), page_(std::move(first)), requested_(kExportFirstPage),
        logger_(std::move(logger)), lease_(sharedStreamBudget()) {}

  errors::Result<bool> operator()(const ctx::Context& ctx, std::string& out) {
    if (!lease_.Renew(ctx, kStreamPieceBytes, kStreamRoomWait)) {
      logger_.Warn("export memories: stopped", {{"err", "no room for the next piece"}});
      return errors::Fail("export memories: no room for the next piece");
    }
    if (next_ == page_.size()) {
      if (!pageWasFull()) return false;
      if (auto st = readPage(ctx); !st) return errors::Fail(st.error());
      if (page_.empty()) return false;
    }
    while (next_ < page_.size() && out.size() < kStreamPieceBytes) {
      const domain::Memory& m = page_[next_];
      const std::size_t mark = out.size();
      json::Writer jw(out);
      writeMemory(jw, m);
      if (!jw.Status()) {
        out.resize(mark);
        logger_.Error("export memories: encode", {{"memory_id", m.ID}, {"err", jw.Status().error()}});
        return errors::Fail(errors::Wrap("export memories: encode " + m.ID, jw.Status().error()));
      }
      out.push_back('\n');
      pageJSONBytes_ += out.size() - mark;
      ++next_;
    }
    return next_ < page_.size() || pageWasFull();
  }

 private:
  [[nodiscard]] bool pageWasFull() const { return std::ssize(page_) == requested_; }

  errors::Status readPage(const ctx::Context& ctx) {
    // Sized so that the next page's lines come to about kExportPageBytes,
    // judged by this page's.
    const std::size_t perMemory = std::max<std::size_t>(1, pageJSONBytes_ / std::max<std::size_t>(1, page_.size()));
    const std::int64_t limit =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(kExportPageBytes / perMemory), 1, kExportPageSize);
    std::string after = page_.back().ID;
    std::vector<domain::Memory>().swap(page_);  // the written page goes before the next is read
    next_ = 0;
    pageJSONBytes_ = 0;
    requested_ = limit;
    const auto bounded = ctx::WithTimeout(ctx, kExportPageTimeout);
    auto next = svc_->memories->ExportPage(bounded.context, filter_, after, limit);
    bounded.cancel();
    if (!next) {
      logger_.Error("export memories: stopped", {{"err", next.error()}});
      return errors::Fail(errors::Wrap("export memories", next.error()));
    }
    page_ = std::move(*next);
    return {};
  }

  std::shared_ptr<const service::TenantServices> svc_;
  domain::MemoryFilter filter_;
  std::vector<domain::Memory> page_;
  std::size_t next_ = 0;
  std::size_t pageJSONBytes_ = 0;
  std::int64_t requested_;
  log::Logger logger_;
  StreamLease lease_;
};

}  // namespace

void Server::exportMemories(http::ResponseWriter& w, http::Request& r) const {
  const domain::AuthInfo* info = authInfo(r);
  if (info == nullptr) return handleError(w, errors::Error("export memories: no tenant identity"), cfg_.logger);
  auto svc = resolveServices(*info);
  const domain::MemoryFilter filter = filterFromQuery(r);
  // The first page is read before the answer starts, so that a database
  // that fails at once gets an error status instead of an empty export.
  auto first = svc->memories->ExportPage(r.context, filter, {}, kExportFirstPage);
  if (!first) return handleError(w, errors::Wrap("export memories", first.error()), cfg_.logger);

  w.Header().Set("Content-Type", "application/x-ndjson");
  w.Header().Set("Content-Disposition", "attachment; filename=\"memories.jsonl\"");
  w.StreamBody(ExportSource(svc, filter, std::move(*first), cfg_.logger));
}

void Server::getMemory(http::ResponseWriter& w, http::Request& r) const {
  const domain::AuthInfo* info = authInfo(r);
  if (info == nullptr) return handleError(w, errors::Error("get memory: no tenant identity"), cfg_.logger);
  auto svc = resolveServices(*info);
  auto m = svc->memories->Get(r.context, r.PathValue("id"));
  if (!m) return handleError(w, m.error(), cfg_.logger);
  respond(w, 200, [&](json::Writer& jw) { writeMemory(jw, *m); });
}

void Server::updateMemory(http::ResponseWriter& w, http::Request& r) const {
  updateMemoryRequest req;
  if (auto st = decode(r, req); !st) return handleError(w, st.error(), cfg_.logger);
  const domain::AuthInfo* info = authInfo(r);
  if (info == nullptr) return handleError(w, errors::Error("update memory: no tenant identity"), cfg_.logger);

  std::optional<json::RawValue> metadata;
  if (!req.Metadata.empty()) metadata = std::move(req.Metadata);

  auto svc = resolveServices(*info);
  const std::string_view id = r.PathValue("id");
  const std::string_view ifMatch = r.headers.Get("If-Match");
  const IfMatchTags tags = parseIfMatch(ifMatch);
  std::int64_t expected = tags.versions.empty() ? 0 : tags.versions.front();
  const bool required = cfg_.strictIfMatch && !ifMatch.empty() && !tags.any;
  if (required && tags.versions.size() != 1) {
    // No version, or several: which one holds is known only from the stored memory.
    auto current = svc->memories->Get(r.context, id);
    if (!current) return handleError(w, current.error(), cfg_.logger);
    expected = std::ranges::find(tags.versions, current->Version) != tags.versions.end() ? current->Version : -1;
  }
  auto m = svc->memories->Update(r.context, info->AgentName, id, req.Content, req.Tags, metadata, expected, required);
  if (!m) {
    if (const auto* stored = m.error().As<domain::StoredVersion>()) {
      w.Header().Set("ETag", std::to_string(stored->version));
    }
    return handleError(w, m.error(), cfg_.logger);
  }
  w.Header().Set("ETag", std::to_string(m->Version));
  respond(w, 200, [&](json::Writer& jw) { writeMemory(jw, *m); });
}

void Server::deleteMemory(http::ResponseWriter& w, http::Request& r) const {
  const domain::AuthInfo* info = authInfo(r);
  if (info == nullptr) return handleError(w, errors::Error("delete memory: no tenant identity"), cfg_.logger);
  auto svc = resolveServices(*info);
  if (auto st = svc->memories->Delete(r.context, r.PathValue("id"), info->AgentName); !st) {
    return handleError(w, st.error(), cfg_.logger);
  }
  // A 204 answer has no body, so respond is not used here.
  w.WriteHeader(204);
}

}  // namespace ovrin::handler
