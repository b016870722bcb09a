/*
 * Turns texts into vectors by POSTing JSON to the /embeddings path under a base URL, with one
 * string or an array of strings per call. A single text takes the first vector of its answer; an
 * array places each vector by its index. A batch is cut into parts that run in rounds of bounded
 * concurrency, and a part whose array form is refused is asked again text by text. Once that
 * second try succeeds, a flag on the embedder makes later batches skip arrays. Failures come back
 * as error values, and an optional observer hears the duration and failure kind of calls that were
 * sent.
 */
#include "internal/embed/http_embedder.hpp"

#include <future>

#include <fmt/format.h>

#include <optional>

#include "internal/platform/json/reader.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/log/log.hpp"

namespace ovrin::embed {

namespace {

// The answer to a single text. It maps no index, because the one-text path takes the first entry
// whatever the answer says about its place.
struct EmbeddingData {
  std::vector<float> embedding;
};
struct EmbeddingResponse {
  std::vector<EmbeddingData> data;
};
// The answer to many inputs, where each vector names its input.
struct IndexedData {
  std::vector<float> embedding;
  // Optional so that a missing index can be told from an explicit 0; embedArray falls back to the
  // entry's position only when it is missing.
  std::optional<std::int64_t> index;
};
struct IndexedResponse {
  std::vector<IndexedData> data;
};

// The overloads are chosen by pointer type and never look at the pointer. Each schema is a
// function-local static, which C++ lets just one thread build, and answers may be decoded on
// several threads at once.
const json::Schema<EmbeddingData>& JsonSchema(const EmbeddingData*) {
  static const auto s = json::Schema<EmbeddingData>().Field("embedding", &EmbeddingData::embedding);
  return s;
}
const json::Schema<EmbeddingResponse>& JsonSchema(const EmbeddingResponse*) {
  static const auto s = json::Schema<EmbeddingResponse>().Field("data", &EmbeddingResponse::data);
  return s;
}
const json::Schema<IndexedData>& JsonSchema(const IndexedData*) {
  static const auto s = json::Schema<IndexedData>()
                            .Field("embedding", &IndexedData::embedding)
                            .Field("index", &IndexedData::index);
  return s;
}
const json::Schema<IndexedResponse>& JsonSchema(const IndexedResponse*) {
  static const auto s = json::Schema<IndexedResponse>().Field("data", &IndexedResponse::data);
  return s;
}

}  // namespace

http::ClientOptions DefaultHTTPOptions() {
  http::ClientOptions o;
  o.timeout = std::chrono::seconds(30);
  // 64 << 20 is 67108864 bytes.
  o.max_response_bytes = std::size_t{64} << 20;
  return o;
}

// The base URL is kept exactly as configured, a trailing "/" included.
HTTPEmbedder::HTTPEmbedder(const Config& cfg, http::ClientOptions http_options)
    : api_key_(cfg.APIKey.empty() ? std::string(kPlaceholderAPIKey) : cfg.APIKey),
      base_url_(cfg.BaseURL.empty() ? std::string(kDefaultBaseURL) : cfg.BaseURL),
      model_(cfg.Model.empty() ? std::string(kDefaultModel) : cfg.Model),
      dims_(cfg.Dims < 1 ? defaultDims : cfg.Dims),
      batch_max_inputs_(static_cast<std::size_t>(cfg.BatchMaxInputs < 1 ? kDefaultBatchMaxInputs : cfg.BatchMaxInputs)),
      batch_max_bytes_(static_cast<std::size_t>(cfg.BatchMaxBytes < 1 ? kDefaultBatchMaxBytes : cfg.BatchMaxBytes)),
      batch_concurrency_(static_cast<std::size_t>(cfg.BatchConcurrency < 1 ? 1 : cfg.BatchConcurrency)),
      observe_(cfg.Observe),
      client_(std::move(http_options)) {}

std::shared_ptr<Embedder> New(const Config& cfg) {
  http::ClientOptions options = DefaultHTTPOptions();
  // A zero or negative Timeout leaves the 30-second default in place.
  if (cfg.Timeout.count() > 0) options.timeout = cfg.Timeout;
  return std::make_shared<HTTPEmbedder>(cfg, std::move(options));
}

namespace {

// {"model":...,"input":<input>,"encoding_format":"float"}; input writes the
// one text or the array of them.
template <class WriteInput>
errors::Result<std::string> requestBody(const std::string& model, WriteInput write_input) {
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("model");
  w.String(model);
  w.Key("input");
  write_input(w);
  w.Key("encoding_format");
  w.String("float");
  w.EndObject();
  // One check after the last write covers the whole body, including whatever write_input wrote.
  if (!w.Status()) return errors::Fail(errors::Wrap("marshal embedding request", w.Status().error()));
  return body;
}

}  // namespace

// Reports seconds since start. A failure without a kind means the body or the request could not be
// built, so there was no call to report. On success the kind is replaced by an empty one, because
// call has left "parse" in it.
void HTTPEmbedder::observe(std::chrono::steady_clock::time_point start, bool ok, std::string_view failure) const {
  if (!observe_ || (!ok && failure.empty())) return;
  observe_(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
           ok ? std::string_view() : failure);
}

// Records the failure kind step by step: empty until Do returns, then "parse", overwritten when
// the transport or the status is what failed. "parse" therefore also covers the checks that
// embedOne and embedArray make after decoding, since they leave info alone.
template <class Response>
errors::Result<Response> HTTPEmbedder::call(const ctx::Context& ctx, std::string body, CallInfo& info) {
  auto request = http::NewRequest("POST", base_url_ + "/embeddings", std::move(body));
  if (!request) return errors::Fail(errors::Wrap("create embedding request", request.error()));
  request->headers = {{"Content-Type", "application/json"},
                      {"Authorization", "Bearer " + api_key_}};

  auto response = client_.Do(ctx, *request);
  info.failure = "parse";  // from here on, unless something else failed first
  if (!response) {
    info.failure = http::CallFailureKind(response.error());
    return errors::Fail(errors::Wrap("embedding API call", response.error()));
  }
  // Only 200 counts as success, so a 201 with a readable body is still an error. info.status stays
  // 0 for transport and decode failures, which keeps EmbedBatch from taking them for a refusal.
  if (response->status != 200) {
    info.failure = "http_status";
    info.status = response->status;
    return errors::Fail(
        fmt::format("embedding API returned {}: {}", response->status, response->body));
  }
  Response parsed;
  if (auto st = json::Decode(response->body, parsed); !st) {
    return errors::Fail(errors::Wrap("decode embedding response", st.error()));
  }
  return parsed;
}

errors::Result<std::vector<float>> HTTPEmbedder::Embed(const ctx::Context& ctx,
                                                       std::string_view text) {
  // The clock starts before the body is built, so the reported time includes encoding and
  // decoding.
  const auto start = std::chrono::steady_clock::now();
  CallInfo info;
  auto vector = embedOne(ctx, text, info);
  observe(start, vector.has_value(), info.failure);
  return vector;
}

errors::Status HTTPEmbedder::embedPart(const ctx::Context& ctx, std::span<const std::string_view> part,
                                       std::span<std::vector<float>> out, int& status) {
  const auto start = std::chrono::steady_clock::now();
  CallInfo info;
  errors::Status st;
  if (part.size() == 1) {
    auto v = embedOne(ctx, part.front(), info);
    if (v) {
      out.front() = std::move(*v);
    } else {
      st = errors::Fail(v.error());
    }
  } else {
    st = embedArray(ctx, part, out, info);
  }
  observe(start, st.has_value(), info.failure);
  // Set on success too: it is 0 unless an answer came with a status other than 200.
  status = info.status;
  return st;
}

errors::Result<std::vector<float>> HTTPEmbedder::embedOne(const ctx::Context& ctx, std::string_view text,
                                                          CallInfo& info) {
  auto body = requestBody(model_, [text](json::Writer& w) { w.String(text); });
  if (!body) return errors::Fail(body.error());
  auto parsed = call<EmbeddingResponse>(ctx, std::move(*body), info);
  if (!parsed) return errors::Fail(parsed.error());
  // The check for no entries has to come first, as front() needs one. Entries after the first are
  // ignored.
  if (parsed->data.empty() || parsed->data.front().embedding.empty())
    return errors::Fail("empty embedding response");
  return std::move(parsed->data.front().embedding);
}

// The slots of out must be empty on entry, because a filled slot is read as a repeated index. A
// refusal by status returns before any slot is written, so the same slots can be filled one text
// at a time afterwards.
errors::Status HTTPEmbedder::embedArray(const ctx::Context& ctx, std::span<const std::string_view> part,
                                        std::span<std::vector<float>> out, CallInfo& info) {
  auto body = requestBody(model_, [part](json::Writer& w) {
    w.BeginArray();
    for (const std::string_view text : part) w.String(text);
    w.EndArray();
  });
  if (!body) return errors::Fail(body.error());
  auto parsed = call<IndexedResponse>(ctx, std::move(*body), info);
  if (!parsed) return errors::Fail(parsed.error());
  auto& answers = parsed->data;
  // With equal counts, indexes that are in range and never repeat cover each input exactly once,
  // so the loop below cannot finish with a slot left empty.
  if (answers.size() != part.size()) {
    return errors::Fail(
        fmt::format("embedding response holds {} vectors for {} inputs", answers.size(), part.size()));
  }
  // Each answer names its input; an endpoint that leaves the index out
  // answers in the order asked.
  for (std::size_t k = 0; k < answers.size(); ++k) {
    IndexedData& a = answers[k];
    const std::int64_t at = a.index.value_or(static_cast<std::int64_t>(k));
    // For 2 inputs answered with indexes 1 and 1, the first fills out[1] and the second finds it
    // filled and fails; an index of 2 fails on the range.
    if (at < 0 || static_cast<std::size_t>(at) >= part.size() || !out[static_cast<std::size_t>(at)].empty()) {
      return errors::Fail(fmt::format("embedding response: index {} out of range or repeated", at));
    }
    // An empty vector must not be stored: its slot would still look unfilled, and a repeated index
    // would pass the check above.
    if (a.embedding.empty()) return errors::Fail("empty embedding response");
    out[static_cast<std::size_t>(at)] = std::move(a.embedding);
  }
  return {};
}

errors::Status HTTPEmbedder::inRounds(std::size_t n, const std::function<errors::Status(std::size_t)>& run) const {
  // Up to batch_concurrency_ calls in flight, the first of each round on
  // this thread; the endpoint's latency is paid once a round. The first
  // failure in the order of the calls is the one reported, once its round
  // has ended.
  for (std::size_t round = 0; round < n; round += batch_concurrency_) {
    // With n = 7 and a bound of 3, the rounds are 0 to 2, 3 to 5, and 6 alone. The constructor
    // keeps the bound at 1 or more, without which round would not advance.
    const std::size_t last = std::min(n, round + batch_concurrency_);
    std::vector<std::future<errors::Status>> others;
    others.reserve(last - round - 1);
    // Each task gets its own copy of run, but whatever run captured by reference still belongs to
    // the caller. Every future is therefore waited for below, even after a failure, before this
    // function returns.
    for (std::size_t i = round + 1; i < last; ++i) others.push_back(std::async(std::launch::async, run, i));
    errors::Status first = run(round);
    for (auto& other : others) {
      errors::Status st = other.get();
      if (first && !st) first = std::move(st);
    }
    if (!first) return first;
  }
  return {};
}

// which holds indexes into both texts and out, so calls running together write to different slots
// as long as no index repeats. Going through Embed reports each text to the observer as a call of
// its own.
errors::Status HTTPEmbedder::embedEach(const ctx::Context& ctx, std::span<const std::string_view> texts,
                                       const std::vector<std::size_t>& which, std::span<std::vector<float>> out) {
  return inRounds(which.size(), [&](std::size_t k) -> errors::Status {
    auto v = Embed(ctx, texts[which[k]]);
    if (!v) return errors::Fail(v.error());
    out[which[k]] = std::move(*v);
    return {};
  });
}

namespace {

// An answer that says the request's form is refused. The key, a slow
// request and the endpoint's pace are refused whatever the form; a 5xx or a
// broken connection says nothing about the form at all.
bool refusesForm(int status) {
  // 400 and 422 count as refusals of the form; 401 and 429 do not, and neither do 500 or the 0
  // that stands for no such status.
  return status >= 400 && status < 500 && status != 401 && status != 403 && status != 408 && status != 429;
}

}  // namespace

void HTTPEmbedder::rememberOneTextPerCall(int status, const errors::Error& refusal) {
  // exchange returns the old value, so when several batches find out together only one of them
  // logs. Relaxed order is enough as the flag publishes no other data: a batch that sees it late
  // merely tries an array once more.
  if (one_text_per_call_.exchange(true, std::memory_order_relaxed)) return;
  log::Default().Warn("embedding endpoint refuses several inputs per call; sending one text per call from now on",
                      {{"status", static_cast<std::int64_t>(status)}, {"err", refusal}});
}

errors::Result<std::vector<std::vector<float>>> HTTPEmbedder::EmbedBatch(
    const ctx::Context& ctx, std::span<const std::string_view> texts) {
  // Sized up front so that concurrent calls can fill separate elements without the vector ever
  // growing. No texts give an empty result and no call; any error that is returned drops the
  // vectors already filled.
  std::vector<std::vector<float>> vectors(texts.size());
  // The indexes from first up to but not including end: all(2, 5) gives {2, 3, 4}.
  const auto all = [](std::size_t first, std::size_t end) {
    std::vector<std::size_t> which(end - first);
    for (std::size_t i = 0; i < which.size(); ++i) which[i] = first + i;
    return which;
  };
  if (OneTextPerCall()) {
    if (auto st = embedEach(ctx, texts, all(0, texts.size()), vectors); !st) return errors::Fail(st.error());
    return vectors;
  }

  // The calls: as many texts each as the bounds allow; the first of a call
  // goes in whatever its size.
  std::vector<std::pair<std::size_t, std::size_t>> parts;
  // With bounds of 2 inputs and 8 bytes, texts of 1, 1, 2, 2, 12 and 1 bytes give the parts [0,2),
  // [2,4), [4,5) and [5,6). The 12-byte text goes alone, since adding the next would make 13.
  for (std::size_t first = 0; first < texts.size();) {
    std::size_t end = first + 1;
    std::size_t bytes = texts[first].size();
    while (end < texts.size() && end - first < batch_max_inputs_ && bytes + texts[end].size() <= batch_max_bytes_) {
      bytes += texts[end].size();
      ++end;
    }
    parts.emplace_back(first, end);
    first = end;
  }
  for (std::size_t round = 0; round < parts.size(); round += batch_concurrency_) {
    const std::size_t last = std::min(parts.size(), round + batch_concurrency_);
    // Parts of earlier rounds are already filled, so only the texts from this round's first part
    // onwards are left to ask.
    if (OneTextPerCall()) {
      // Found out by this batch's earlier round, or by another batch.
      if (auto st = embedEach(ctx, texts, all(parts[round].first, texts.size()), vectors); !st)
        return errors::Fail(st.error());
      return vectors;
    }
    // Each call fills its own slice of vectors; a refused array form is
    // noted beside its part, to be asked again one text at a time.
    std::vector<std::optional<errors::Error>> refused(last - round);
    std::vector<int> refusedStatus(last - round, 0);
    auto st = inRounds(last - round, [&](std::size_t k) -> errors::Status {
      const auto [first, end] = parts[round + k];
      int status = 0;
      auto part = embedPart(ctx, texts.subspan(first, end - first),
                            std::span(vectors).subspan(first, end - first), status);
      // A part of one text was sent as a plain string, so it has no array form to give up and its
      // error stands. A noted refusal returns success instead, or inRounds would end the batch on
      // it.
      if (part || end - first == 1 || !refusesForm(status)) return part;
      refused[k] = part.error();
      refusedStatus[k] = status;
      return {};
    });
    if (!st) return errors::Fail(st.error());
    // Filled in part order, so the retry runs in text order and reports the error of the earliest
    // failing text.
    std::vector<std::size_t> again;
    for (std::size_t k = 0; k < refused.size(); ++k) {
      if (!refused[k]) continue;
      const auto which = all(parts[round + k].first, parts[round + k].second);
      again.insert(again.end(), which.begin(), which.end());
    }
    if (again.empty()) continue;
    // Taken one by one where the array was refused: the endpoint takes
    // only strings. Refused again: the texts were the trouble, not the form.
    if (auto each = embedEach(ctx, texts, again, vectors); !each) return errors::Fail(each.error());
    // Reached only when every retried text succeeded, so texts that are bad in themselves never
    // set the flag. The first refused part is enough, as the flag covers the whole embedder.
    for (std::size_t k = 0; k < refused.size(); ++k) {
      if (refused[k]) {
        rememberOneTextPerCall(refusedStatus[k], *refused[k]);
        break;
      }
    }
  }
  return vectors;
}

}  // namespace ovrin::embed
