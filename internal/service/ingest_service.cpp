/*
 * Turns conversations or loose contents into stored memories, through a language model or as one
 * memory holding the text itself. Ingest checks the request, strips injected context from the
 * messages and then takes either ingestRaw or extractAndReconcile, which passes the facts of
 * extractFacts on to reconcile. ReconcileContent runs the same extraction once per content, then
 * reconciles the gathered facts in a single pass. On the model paths a failure travels as a
 * warning count or a WriteOutcome error and ends up in the result's status; on the raw path a
 * storage failure is returned as an error.
 */
#include "internal/service/ingest_service.hpp"

#include <time.h>

#include <utility>

#include "internal/domain/errors.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/strings/quote.hpp"
#include "internal/platform/strings/trim.hpp"
#include "internal/platform/strings/truncate.hpp"
#include "internal/platform/uuid/uuid.hpp"
#include "internal/service/conversation.hpp"
#include "internal/service/model_answers.hpp"
#include "internal/service/model_output.hpp"
#include "internal/service/storable.hpp"
#include "internal/service/store_retry.hpp"
#include "internal/service/prompts.hpp"
#include "internal/service/write_embedding.hpp"

namespace ovrin::service {

namespace {

// Put in front of the full user message for the second try in extractFacts; the blank line at its
// end keeps it apart from the prompt that follows.
constexpr std::string_view kRetryPrefix = "Your previous response was not valid JSON. Return ONLY the JSON object.\n\n";

// The server's local calendar date of t, as 2026-12-14.
std::string LocalDate(const timeutil::Time& t) {
  const time_t secs = static_cast<time_t>(t.UnixSeconds());
  struct tm local {};
  // localtime_r fills the caller's struct, so concurrent requests do not share a buffer. It
  // returns null when the year cannot be represented, and the placeholder then keeps the prompt
  // well formed.
  if (localtime_r(&secs, &local) == nullptr) return "0000-00-00";
  char buf[32];
  // The count leaves out the terminating zero: 2026-12-14 gives 10, well within the 32 bytes.
  const std::size_t n = strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return std::string(buf, n);
}

IngestResult Result(std::string_view status, std::int64_t warnings = 0, std::vector<std::string> ids = {}) {
  IngestResult r;
  r.Status = std::string(status);
  // Counted before the next line moves the vector away; the other way round the count would be
  // lost.
  r.MemoriesChanged = static_cast<std::int64_t>(ids.size());
  r.InsightIDs = std::move(ids);
  r.Warnings = warnings;
  return r;
}

// A run's result with what each of its writes did.
IngestResult Result(std::string_view status, std::int64_t warnings, WriteOutcome&& out) {
  // Takes only ids out of the outcome; the other members are still whole for the moves below.
  IngestResult r = Result(status, warnings, std::move(out.ids));
  r.RefusedDecisions = out.refused;
  r.Added = std::move(out.added);
  r.Updated = std::move(out.updated);
  r.Deleted = std::move(out.deleted);
  return r;
}

// "complete" when nothing failed or something was written, else "partial".
std::string OutcomeStatus(std::int64_t warnings, std::size_t written) {
  // No warnings and nothing written is complete, two warnings with one memory written is also
  // complete, and two warnings with nothing written is partial. ReconcileContent is stricter and
  // picks its status itself: there a warning rules out complete.
  return std::string(warnings == 0 || written > 0 ? kStatusComplete : kStatusPartial);
}

errors::Status checkMessages(const IngestRequest& req, const repository::StorageRules& rules) {
  for (std::size_t i = 0; i < req.Messages.size(); ++i) {
    // Prefix of the field name in the error, so that a fault in the third message's text is
    // reported as messages[2].content. The first fault ends the check, role before content.
    const std::string at = "messages[" + std::to_string(i) + "].";
    if (auto st = checkText(at + "role", req.Messages[i].Role, rules); !st) return st;
    if (auto st = checkText(at + "content", req.Messages[i].Content, rules); !st) return st;
  }
  return {};
}

errors::Status checkIdentifiers(std::string_view agentName, const IngestRequest& req,
                                const repository::StorageRules& rules) {
  if (auto st = checkIdentifier("agent_id", req.AgentID, rules); !st) return st;
  if (auto st = checkIdentifier("session_id", req.SessionID, rules); !st) return st;
  // Reported under the header's name, because agent_id already stands for the request's own field
  // and a caller must be able to tell the two apart.
  return checkIdentifier("X-Ovrin-Agent-Id", agentName, rules);
}

}  // namespace

// An empty default mode becomes smart and a missing clock becomes the system clock. Another
// unknown default mode is not refused here; it shows up when CheckIngest meets a request that
// names no mode.
IngestService::IngestService(std::shared_ptr<repository::MemoryRepo> memories, std::shared_ptr<llm::Client> llm,
                             std::shared_ptr<embed::Embedder> embedder, std::string autoModel,
                             IngestMode defaultMode, ServiceOptions options)
    : memories_(std::move(memories)),
      llm_(std::move(llm)),
      embedder_(std::move(embedder)),
      autoModel_(std::move(autoModel)),
      mode_(defaultMode.empty() ? std::string(kModeSmart) : std::move(defaultMode)),
      exec_(std::move(options.executor)),
      now_(options.now ? std::move(options.now) : [] { return timeutil::Time::Now(); }),
      embedRetry_(options.embedRetry),
      storeRetry_(options.storeRetry) {}

std::shared_ptr<IngestService> NewIngestService(std::shared_ptr<repository::MemoryRepo> memories,
                                                std::shared_ptr<llm::Client> llmClient,
                                                std::shared_ptr<embed::Embedder> embedder, std::string autoModel,
                                                IngestMode defaultMode, ServiceOptions options) {
  return std::make_shared<IngestService>(std::move(memories), std::move(llmClient), std::move(embedder),
                                         std::move(autoModel), std::move(defaultMode), std::move(options));
}

errors::Result<IngestResult> IngestService::Ingest(const ctx::Context& ctx, std::string_view agentName,
                                                   const IngestRequest& req) const {
  log::Default().Info("ingest pipeline started", {{"agent", agentName},
                                                  {"agent_id", req.AgentID},
                                                  {"session_id", req.SessionID},
                                                  {"messages", req.Messages.size()},
                                                  {"mode", req.Mode}});
  // Runs on the messages as they came, before the stripping below, so a caller who asked
  // CheckIngest beforehand gets the same answer from both.
  if (auto st = CheckIngest(agentName, req); !st) return errors::Fail(st.error());
  const std::vector<IngestMessage> cleaned = stripInjectedContext(req.Messages);
  // Holds views into agentName and req, not copies, so it must not outlive this call.
  const Actor who{agentName, req.AgentID, req.SessionID};
  if (storesAsSent(req)) return ingestRaw(ctx, who, cleaned, req.RawMemoryID);

  std::string conversation = formatConversation(cleaned);
  // Nothing is left to extract from, which counts as success: status complete, no memories, and
  // the model is not called.
  if (conversation.empty()) return Result(kStatusComplete);
  conversation = strings::TruncateRunes(conversation, kMaxConversationRunes);

  WriteOutcome out = extractAndReconcile(ctx, who, conversation);
  // A failure of the model path is logged and returned as an ordinary result with status failed,
  // so callers have to look at Status and not only at the error side.
  if (out.err) {
    log::Default().Error("insight extraction failed", {{"err", *out.err}});
    return Result(kStatusFailed, out.warnings);
  }
  const std::string status = OutcomeStatus(out.warnings, out.ids.size());
  return Result(status, out.warnings, std::move(out));
}


// The view points into the service or into req and is good only while both live.
std::string_view IngestService::effectiveMode(const IngestRequest& req) const {
  return req.Mode.empty() ? std::string_view(mode_) : std::string_view(req.Mode);
}

bool IngestService::storesAsSent(const IngestRequest& req) const {
  // Without a model a request for smart mode is stored raw too. CheckIngest and Ingest both decide
  // by this method, so the messages are checked in just the cases where they are stored.
  return effectiveMode(req) == kModeRaw || !HasLLM();
}

errors::Status IngestService::CheckIngest(std::string_view agentName, const IngestRequest& req) const {
  if (req.Messages.empty()) return errors::Fail(domain::NewValidationError("messages", "required"));
  // Checked even when there is no model: an unsupported mode is refused and does not fall back to
  // raw storage.
  const std::string_view mode = effectiveMode(req);
  if (mode != kModeSmart && mode != kModeRaw) {
    return errors::Fail(domain::NewValidationError("mode", "unsupported mode " + strings::Quote(mode)));
  }
  // The identifiers are stored whatever the mode; the messages only as a raw
  // memory (a model reads them, and what it writes is made fit to store).
  const repository::StorageRules rules = memories_->Rules();
  if (storesAsSent(req)) {
    if (auto st = checkMessages(req, rules); !st) return st;
  }
  return checkIdentifiers(agentName, req, rules);
}

WriteOutcome IngestService::extractAndReconcile(const ctx::Context& ctx, const Actor& who,
                                                std::string_view conversation) const {
  auto facts = extractFacts(ctx, conversation);
  if (!facts) return WriteOutcome::Stopped(errors::Wrap("extract facts", facts.error()));
  // Finding no facts is not a failure. The empty outcome has no warnings and no error, so Ingest
  // reports complete.
  if (facts->empty()) return {};
  capFacts(*facts, "extractAndReconcile: truncating extracted facts");
  return reconcile(ctx, who, *facts);
}

errors::Result<std::vector<std::string>> IngestService::extractFacts(const ctx::Context& ctx,
                                                                     std::string_view conversation) const {
  // The day comes from now(), hence from the injected clock when the options carry one.
  std::string user = "Extract facts from this conversation. Today's date is " + LocalDate(now()) + ".\n\n";
  user.append(conversation);
  auto answer = llm_->CompleteJSON(ctx, kExtractionSystemPrompt, user);
  // A call that fails is not repeated here. Only an answer that cannot be parsed earns a second
  // call, so one extraction makes two calls at most.
  if (!answer) return errors::Fail(errors::Wrap("extraction LLM call", answer.error()));
  auto facts = parseFactsAnswer(*answer);
  if (!facts) {
    // Sends the whole prompt again with the reminder in front; the model is not shown its first
    // answer.
    auto retry = llm_->CompleteJSON(ctx, kExtractionSystemPrompt, std::string(kRetryPrefix) + user);
    if (!retry) return errors::Fail(errors::Wrap("extraction retry", retry.error()));
    facts = parseFactsAnswer(*retry);
    if (!facts) return errors::Fail(errors::Wrap("extraction parse after retry", facts.error()));
  }
  log::Default().Info("facts extracted", {{"count", facts->size()}});
  return facts;
}

errors::Result<IngestResult> IngestService::ReconcileContent(const ctx::Context& ctx, std::string_view agentName,
                                                             std::string_view agentID, std::string_view sessionID,
                                                             const std::vector<std::string>& contents) const {
  if (contents.empty()) return errors::Fail(domain::NewValidationError("content", "required"));
  log::Default().Info("reconcile content pipeline started",
                      {{"agent", agentName}, {"agent_id", agentID}, {"contents", contents.size()}});
  // Unlike Ingest, this has no raw fallback, so a missing model is an input error.
  // MemoryService::Create asks HasLLM first for that reason.
  if (!HasLLM()) return errors::Fail(domain::NewValidationError("llm", "LLM is required for reconciliation"));

  std::int64_t extractionFailures = 0;
  std::vector<std::string> facts;
  for (const auto& item : contents) {
    const std::string_view trimmed = strings::TrimSpace(item);
    // Blank items are skipped without a warning; if all are blank, the run ends as complete with
    // nothing written.
    if (trimmed.empty()) continue;
    // The label is added after the cut, so it does not use up the item's allowance: "  likes tea "
    // becomes "User: likes tea".
    const std::string text = "User: " + strings::TruncateRunes(trimmed, kMaxContentItemRunes);
    auto extracted = extractFacts(ctx, text);
    if (!extracted) {
      log::Default().Error("reconcile content: fact extraction failed", {{"err", extracted.error()}});
      // One failed item does not stop the others; it only adds to the warnings.
      ++extractionFailures;
      continue;
    }
    for (auto& f : *extracted) facts.push_back(std::move(f));
  }
  if (facts.empty()) {
    // With no facts at all, a single failed extraction makes the run failed, even if other items
    // were read well and simply held no facts.
    return Result(extractionFailures > 0 ? kStatusFailed : kStatusComplete, extractionFailures);
  }
  // The cap applies to the facts of all contents together, so many contents share one allowance.
  capFacts(facts, "reconcileContent: truncating extracted facts");

  const Actor who{agentName, agentID, sessionID};
  WriteOutcome out = reconcile(ctx, who, facts);
  if (out.err) {
    log::Default().Error("reconcile content: batched reconciliation failed", {{"err", *out.err}});
    // The added one stands for the failed reconciliation itself, so Warnings is at least 1 here.
    // With RefusedDecisions left at 0, that is what makes MemoryService::createReconciled keep the
    // content as sent.
    return Result(kStatusFailed, extractionFailures + out.warnings + 1);
  }
  const std::int64_t warnings = extractionFailures + out.warnings;
  std::string_view status = kStatusComplete;
  // One failed extraction and no identifiers is failed; one failed extraction and two identifiers
  // is partial. Refused decisions are warnings as well, so a run with nothing else amiss but one
  // refusal is partial.
  if (extractionFailures > 0 && out.ids.empty()) {
    status = kStatusFailed;
  } else if (warnings > 0) {
    status = kStatusPartial;
  }
  return Result(status, warnings, std::move(out));
}

errors::Result<IngestResult> IngestService::ingestRaw(const ctx::Context& ctx, const Actor& who,
                                                      const std::vector<IngestMessage>& messages,
                                                      std::string_view givenID) const {
  const std::string formatted = formatConversation(messages);
  const std::string_view trimmed = strings::TrimSpace(formatted);
  if (trimmed.empty()) return Result(kStatusComplete);
  const std::string content = strings::TruncateRunes(trimmed, kMaxRawContentRunes);

  // A given ID is wrapped in a Result so that both branches have one type; only the random one can
  // fail.
  auto id = givenID.empty() ? uuid::NewV4() : errors::Result<std::string>(std::string(givenID));
  if (!id) return errors::Fail(errors::Wrap("create raw memory", id.error()));
  std::vector<float> embedding;
  if (embedsOnService()) {
    auto vec = EmbedWithRetry(ctx, *embedder_, content, embedRetry_);
    if (vec) {
      embedding = std::move(*vec);
    } else {
      // A missing vector does not cost the memory: it is stored with an empty embedding, and the
      // warning names its ID.
      WarnStoredWithoutEmbedding(*id, vec.error());
    }
  }
  const domain::Memory m = newInsight(*id, content, std::move(embedding), who);
  if (auto st = CreateWithRetry(ctx, *memories_, m, storeRetry_); !st) {
    // A given ID that is taken: this very request stored it before.
    if (!givenID.empty() && errors::Is(st.error(), domain::ErrDuplicateKey)) {
      log::Default().Info("raw memory already stored", {{"id", m.ID}});
      // The ID is reported but Added stays empty, since this run created nothing. The same clash
      // on a random ID is an error, as no earlier request can have chosen it.
      return Result(kStatusComplete, 0, {m.ID});
    }
    return errors::Fail(errors::Wrap("create raw memory", st.error()));
  }
  IngestResult done = Result(kStatusComplete, 0, std::vector<std::string>{m.ID});
  done.Added = {m.ID};
  return done;
}

domain::Memory IngestService::newInsight(std::string id, std::string_view content, std::vector<float> embedding,
                                         const Actor& who) const {
  domain::Memory m;
  m.ID = std::move(id);
  m.Content = std::string(content);
  m.MemoryType = domain::kTypeInsight;
  m.Source = who.agentName;
  m.UpdatedBy = who.agentName;
  m.AgentID = who.agentID;
  m.SessionID = who.sessionID;
  m.Embedding = std::move(embedding);
  m.State = domain::kStateActive;
  m.Version = 1;
  // One clock reading for both, so a new memory has equal timestamps.
  m.CreatedAt = m.UpdatedAt = now();
  return m;
}

}  // namespace ovrin::service
