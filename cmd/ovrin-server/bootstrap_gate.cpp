/*
 * Stands in front of the service while it starts. Requests get a loading or error page with status
 * 503 until SetReady publishes the real router; from then on they go straight to it. The router is
 * read through an atomic pointer without taking the lock, while the handler's ownership, the hooks
 * and the start-up error are kept under a mutex. The own pages come in three forms, chosen by
 * path: JSON for the health check, Markdown for the skill document and HTML for the rest.
 */
#include "cmd/ovrin-server/bootstrap_gate.hpp"

#include <mutex>
#include <string_view>

#include "internal/platform/json/writer.hpp"

namespace ovrin::server {

namespace {

// The refresh interval in the meta tag and the 3 seconds named in the visible text must be changed
// together.
constexpr std::string_view kLoadingPage = R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="refresh" content="3">
<title>pelorin-nimb is starting</title>
<style>
  html, body { height: 100%; margin: 0; }
  body {
    display: flex; align-items: center; justify-content: center;
    font-family: system-ui, -apple-system, "Segoe UI", "PingFang SC", "Noto Sans CJK SC", sans-serif;
    background: linear-gradient(180deg, #f4f8fc 0%, #e6eef7 100%);
    color: #1f2d3d;
  }
  .card {
    width: 92%; max-width: 560px; box-sizing: border-box;
    padding: 32px 28px; border-radius: 16px;
    background: rgba(255, 255, 255, 0.92);
    box-shadow: 0 12px 32px rgba(31, 45, 61, 0.12);
    text-align: center;
  }
  h1 { margin: 0 0 12px; font-size: 1.5rem; }
  p { margin: 0; line-height: 1.6; color: #4a5b6d; }
</style>
</head>
<body>
<div class="card">
<h1>pelorin-nimb 正在启动</h1>
<p>数据库和应用仍在初始化中。页面会在 3 秒后自动刷新，无需手动反复刷新。</p>
</div>
</body>
</html>
)";

// The header has to be set before WriteHeader sends it. The 503 tells health checks and clients
// that the service is not ready, even though a page comes back.
void Answer(http::ResponseWriter& w, std::string_view content_type, std::string_view body) {
  w.Header().Set("Content-Type", content_type);
  w.WriteHeader(503);
  w.Write(body);
}

// An error text is not markup.
void AppendHTMLEscaped(std::string& out, std::string_view text) {
  // One pass over the input, so the ampersand of a replacement is not escaped again: "<b>&"
  // becomes "&lt;b&gt;&amp;". Bytes beyond ASCII pass through, which keeps UTF-8 text whole.
  for (const char c : text) {
    switch (c) {
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '&': out.append("&amp;"); break;
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c);
    }
  }
}

}  // namespace

void serveBootstrapLoading(http::ResponseWriter& w, const http::Request& r) {
  if (r.path == "/healthz") {
    Answer(w, "application/json", R"({"status":"starting"})");
  } else if (r.path == "/SKILL.md") {
    Answer(w, "text/markdown; charset=utf-8",
           "# nimb is starting\n\nThe service is still warming up. Refresh in a few seconds.\n");
  } else {
    Answer(w, "text/html; charset=utf-8", kLoadingPage);
  }
}

void serveBootstrapError(http::ResponseWriter& w, const http::Request& r, const errors::Error& err) {
  const std::string& message = err.Message();
  std::string body;
  if (r.path == "/healthz") {
    body.append(R"({"status":"error","error":)");
    // Escaped so the body stays valid JSON whatever the message holds.
    json::AppendString(body, message, json::HTMLEscape::kOff);
    body.push_back('}');
    Answer(w, "application/json", body);
  } else if (r.path == "/SKILL.md") {
    body.append("# nimb failed to start\n\n").append(message).append("\n");
    Answer(w, "text/markdown; charset=utf-8", body);
  } else {
    body.append("<!doctype html><html lang=\"zh-CN\"><body><h1>pelorin-nimb 启动失败</h1><p>");
    AppendHTMLEscaped(body, message);
    body.append("</p></body></html>");
    Answer(w, "text/html; charset=utf-8", body);
  }
}

BootstrapGate::BootstrapGate() : BootstrapGate(http::Middleware()) {}

BootstrapGate::BootstrapGate(const http::Middleware& guard) {
  // The handler captures this, so the gate must stay at one address for as long as own_ is used.
  own_ = http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) { serveOwn(w, r); });
  // The guard wraps just the gate's own pages; a published router is called without it and has to
  // bring its own checks.
  if (guard) own_ = guard(own_);
}

void BootstrapGate::SetReady(std::shared_ptr<http::Handler> handler, ShutdownHooks hooks) {
  std::unique_lock lock(mu_);
  // A request may still be running in the old handler through a plain pointer that holds no
  // ownership, so the old one is kept and not destroyed.
  if (handler_) replaced_.push_back(std::move(handler_));
  handler_ = std::move(handler);
  hooks_ = std::move(hooks);
  init_err_.reset();
  // Stored last and with release order, so a thread that reads the pointer with acquire order
  // finds the handler fully built.
  router_.store(handler_.get(), std::memory_order_release);
}

// Changes what the gate's own pages say. A router that is already published goes on serving.
void BootstrapGate::SetError(errors::Error err) {
  std::unique_lock lock(mu_);
  init_err_ = std::move(err);
}

ShutdownHooks BootstrapGate::Hooks() const {
  std::shared_lock lock(mu_);
  return hooks_;
}

void BootstrapGate::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // The pointer is loaded once per request, so a request that began with the gate's page finishes
  // there even if the router arrives meanwhile.
  if (http::Handler* router = Router()) return router->ServeHTTP(w, r);
  own_->ServeHTTP(w, r);
}

void BootstrapGate::serveOwn(http::ResponseWriter& w, const http::Request& r) const {
  std::shared_ptr<http::Handler> handler;
  std::optional<errors::Error> init_err;
  {
    // The state is copied under the lock and the page written after it is released, so a slow
    // client cannot hold up SetReady or SetError.
    std::shared_lock lock(mu_);
    handler = handler_;
    init_err = init_err_;
  }
  if (init_err) {
    serveBootstrapError(w, r, *init_err);
  } else {
    serveBootstrapLoading(w, r);
  }
}

bool BootstrapGate::ServesInline(const http::Request& r) const {
  const auto* handler = Router();
  // The gate's own pages are short and wait for nothing but a brief lock, so they can be answered
  // inline.
  return handler == nullptr || handler->ServesInline(r);
}

bool BootstrapGate::StreamsBody(const http::Request& r) const {
  const auto* handler = Router();
  // Without a router there is nobody to read a streamed body, so the answer is no; SpoolsBody
  // follows the same rule.
  return handler != nullptr && handler->StreamsBody(r);
}

bool BootstrapGate::SpoolsBody(const http::Request& r) const {
  const auto handler = Router();
  return handler != nullptr && handler->SpoolsBody(r);
}

void BootstrapGate::ServeRefusal(http::ResponseWriter& w, const http::Request& r) const {
  if (const auto* handler = Router()) return handler->ServeRefusal(w, r);
  Handler::ServeRefusal(w, r);
}

}  // namespace ovrin::server
