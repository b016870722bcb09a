#include "internal/platform/http/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "internal/platform/strings/fold.hpp"
#include "internal/platform/strings/trim.hpp"

namespace ovrin::http {

namespace {

bool EqualFold(std::string_view a, std::string_view b) { return strings::EqualFoldASCII(a, b); }

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// libcurl wants one global initialisation before any handle exists.
void GlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

// What one call collects while libcurl runs it.
struct Transfer {
  std::size_t limit = 0;
  ClientResponse response;
  // The status line of the response being read (1xx interim answers reset it).
  int status = 0;
  bool headers_done = false;
  bool too_large = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n > t->limit - t->response.body.size()) {
    t->too_large = true;
    return 0;  // anything but n makes libcurl stop with a write error
  }
  t->response.body.append(data, n);
  return n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim 1xx one): start afresh.
    t->response.headers.clear();
    t->headers_done = false;
    t->status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      const std::string_view rest = line.substr(sp + 1);
      std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), t->status);
    }
  } else if (line.empty()) {
    if (t->status >= 200) t->headers_done = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(strings::TrimSpace(line.substr(0, colon))),
                                     std::string(strings::TrimSpace(line.substr(colon + 1))));
  }
  return n;
}

// Owns a curl_slist.
struct SList {
  curl_slist* list = nullptr;
  SList() = default;
  SList(const SList&) = delete;
  SList& operator=(const SList&) = delete;
  ~SList() { curl_slist_free_all(list); }
  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

std::string FormatDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

std::string_view HeaderValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::string RedactURL(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority_start = scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const std::string_view authority = url.substr(authority_start, authority_end - authority_start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::string_view userinfo = authority.substr(0, at);
  const auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority_start));
  out.append(userinfo.substr(0, colon)).append(":xxxxx");
  out.append(url.substr(authority_start + at));
  return out;
}

errors::Result<ClientRequest> NewRequest(std::string_view method, std::string url,
                                         std::string body) {
  bool method_ok = !method.empty();
  for (const char c : method) method_ok = method_ok && IsTokenChar(c);
  if (!method_ok) return errors::Fail(fmt::format("invalid method \"{}\"", method));

  GlobalInit();
  const std::string shown = RedactURL(url);
  if (url.find('\0') != std::string::npos) {
    return errors::Fail(fmt::format("parse URL \"{}\": URL contains a NUL byte", shown));
  }
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return errors::Fail("parse URL: out of memory");
  // Any scheme parses; the transfer refuses all but http and https, as a
  // send failure rather than a malformed request.
  const CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(parsed);
  if (rc != CURLUE_OK) {
    return errors::Fail(fmt::format("parse URL \"{}\": {}", shown, curl_url_strerror(rc)));
  }
  return ClientRequest{std::string(method), std::move(url), {}, std::move(body)};
}

// One transfer handle with the multi handle that runs it; the multi handle
// keeps the connection cache, so a pooled slot brings its open connection.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  [[nodiscard]] bool Ok() const { return multi != nullptr && easy != nullptr; }
};

struct Client::Impl {
  ClientOptions options;
  // DNS answers and TLS sessions are shared by all slots; connections stay
  // with their slot (libcurl does not share live connections across threads).
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex pool_mu;
  std::vector<std::unique_ptr<Slot>> idle;
  // Proxies named in the environment are used, but never for loopback
  // addresses (local model servers, test fakes).
  std::string no_proxy;

  explicit Impl(ClientOptions opts) : options(std::move(opts)) {
    GlobalInit();
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      // Read once per client; nothing in the process changes its environment.
      if (const char* v = std::getenv(name);
          v != nullptr && *v != '\0') {  // NOLINT(concurrency-mt-unsafe)
        no_proxy = std::string(v) + ",";
        break;
      }
    }
    if (no_proxy != "*,") {
      no_proxy += "localhost,127.0.0.0/8,::1";
    } else {
      no_proxy = "*";
    }
    share = curl_share_init();
    if (share != nullptr) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    idle.clear();  // every handle leaves the share before it goes
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void Lock(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/, void* user) {
    static_cast<Impl*>(user)->share_locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void Unlock(CURL* /*handle*/, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks.at(static_cast<std::size_t>(data)).unlock();
  }

  // The most recently used idle slot (its connection is the warmest), or a new one.
  std::unique_ptr<Slot> Acquire() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        auto slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    if (!slot->Ok()) return nullptr;
    return slot;
  }

  void Release(std::unique_ptr<Slot> slot) {
    std::lock_guard lock(pool_mu);
    if (idle.size() < options.max_idle) idle.push_back(std::move(slot));
  }

  errors::Status Configure(Slot& slot, const ClientRequest& req, Transfer& t, SList& headers) const;
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Client::~Client() = default;

const ClientOptions& Client::Options() const {
  return impl_->options;
}

errors::Status Client::Impl::Configure(Slot& slot, const ClientRequest& req, Transfer& t,
                                       SList& headers) const {
  CURL* e = slot.easy;
  curl_easy_reset(e);
  slot.errbuf.fill('\0');
  bool has_content_type = false;
  for (const auto& [name, value] : req.headers) {
    if (EqualFold(name, "Content-Type")) has_content_type = true;
    // "Name:" alone would delete the field in libcurl's terms; "Name;" sends it empty.
    std::string line = name;
    line.append(value.empty() ? ";" : ": ").append(value);
    if (!headers.Append(line)) return errors::Fail("out of memory");
  }
  // No 100-continue round trip for larger bodies, and no form content type
  // that the caller did not ask for.
  if (!headers.Append("Expect:")) return errors::Fail("out of memory");
  if (!has_content_type && !headers.Append("Content-Type:")) return errors::Fail("out of memory");

  const long timeout_ms = static_cast<long>(options.timeout.count());
  bool ok = true;
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, req.url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str()));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms > 0 ? timeout_ms : 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  if (!options.ca_file.empty()) set(curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str()));
  if (share != nullptr) set(curl_easy_setopt(e, CURLOPT_SHARE, share));
  set(curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str()));
  set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, slot.errbuf.data()));
  set(curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.limit)));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &t));
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list));

  if (req.method == "GET" && req.body.empty()) {
    set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  } else if (req.method == "HEAD") {
    set(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
  } else {
    if (req.method == "POST" || !req.body.empty()) {
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(req.body.size())));
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data()));
    }
    if (req.method != "POST") set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str()));
  }
  if (!ok) return errors::Fail("set transfer options");
  return {};
}

errors::Result<ClientResponse> Client::Do(const ctx::Context& ctx,
                                          const ClientRequest& request) const {
  const auto fail = [&request](errors::Error cause) {
    return errors::Fail(
        errors::Wrap(request.method + " " + RedactURL(request.url), std::move(cause)));
  };
  if (auto err = ctx.Err()) return fail(*err);

  std::unique_ptr<Slot> slot = impl_->Acquire();
  if (!slot) return fail(errors::Error("cannot create a transfer handle"));

  Transfer t;
  t.limit = impl_->options.max_response_bytes;
  SList header_list;
  if (auto st = impl_->Configure(*slot, request, t, header_list); !st) return fail(st.error());

  CURLM* multi = slot->multi;
  if (curl_multi_add_handle(multi, slot->easy) != CURLM_OK) {
    return fail(errors::Error("cannot start the transfer"));
  }

  // Cancellation only raises a flag and wakes the loop below; the transfer
  // is always ended on this thread.
  std::atomic<bool> cancelled{false};
  ctx::CancelRegistration registration = ctx.OnCancel([&cancelled, multi] {
    cancelled.store(true, std::memory_order_release);
    curl_multi_wakeup(multi);
  });

  std::optional<CURLcode> result;
  std::optional<errors::Error> multi_failure;
  while (true) {
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      multi_failure.emplace(curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    if (result || running == 0) break;
    if (cancelled.load(std::memory_order_acquire)) break;
    if (const CURLMcode mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      multi_failure.emplace(curl_multi_strerror(mc));
      break;
    }
  }
  registration.Reset();
  long status = 0;
  curl_easy_getinfo(slot->easy, CURLINFO_RESPONSE_CODE, &status);
  // Removing an unfinished transfer closes its connection, so a cancelled
  // call never leaves a half-read answer on a pooled connection.
  curl_multi_remove_handle(multi, slot->easy);
  const std::string errbuf(slot->errbuf.data());
  if (multi_failure) {
    // Not reusable with confidence: let the slot go with its connections.
    return fail(*multi_failure);
  }
  impl_->Release(std::move(slot));

  if (result && *result == CURLE_OK) {
    t.response.status = static_cast<int>(status);
    return std::move(t.response);
  }

  const bool deadline_passed = ctx.Deadline() && *ctx.Deadline() <= ctx::Clock::now();
  std::optional<errors::Error> cause;
  if (auto err = ctx.Err()) {
    cause = *err;
  } else if (deadline_passed) {
    // The client's time-out and the context's deadline fell together; the
    // context's own reason is the one to report.
    cause = ctx::ErrDeadlineExceeded;
  } else if (t.too_large || (result && *result == CURLE_FILESIZE_EXCEEDED)) {
    t.too_large = true;
    cause = errors::Error::WithDetail(fmt::format("response body larger than {} bytes", t.limit),
                                      BodyTooLargeError{t.limit});
  } else if (result && *result == CURLE_OPERATION_TIMEDOUT) {
    cause = errors::Error::WithDetail(
        fmt::format("client time-out of {} exceeded", FormatDuration(impl_->options.timeout)),
        TimeoutError{impl_->options.timeout});
  } else if (!result) {
    cause = errors::Error("transfer ended without a result");
  } else {
    cause = errors::Error(errbuf.empty() ? std::string(curl_easy_strerror(*result)) : errbuf);
  }
  auto failed = fail(std::move(*cause));
  if (t.headers_done || t.too_large) {
    const int code = status != 0 ? static_cast<int>(status) : t.status;
    errors::Error inner = std::move(failed).error();
    std::string message = inner.Message();
    return errors::Fail(
        errors::Error::WithDetail(std::move(message), BodyReadError{code}, std::move(inner)));
  }
  return failed;
}

std::string_view CallFailureKind(const errors::Error& err) {
  if (err.As<TimeoutError>() != nullptr || errors::Is(err, ctx::ErrDeadlineExceeded)) return "timeout";
  if (errors::Is(err, ctx::ErrCanceled)) return "canceled";
  return "transport";
}

}  // namespace ovrin::http
