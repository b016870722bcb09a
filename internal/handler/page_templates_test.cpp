/*
 * Checks the template helpers directly, then the two documents as a real router serves them. The
 * fixture builds a server with a known key and a key policy, and Get passes it a request made in
 * memory, so no socket is involved. Tests that need another policy call Serve again, which
 * replaces both the server and the router. The document tests compare fragments of the body, so
 * they also depend on the wording of the template files.
 */
#include "internal/handler/page_templates.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/handler/server.hpp"

namespace ovrin::handler {
namespace {

// The three names share their first characters, so the cases also show that a failed match with
// one name goes on to the next: "__AB__" differs from "__A__" at its fourth character and is then
// found as the third placeholder.
TEST(Substitute, OnePassLeftToRight) {
  struct Case {
    const char* name;
    std::string tmpl;
    std::string want;
  };
  // __A__ -> "x", __B__ -> "__A__" (looks like a placeholder), __AB__ -> "__AB__" (its own name).
  const std::vector<Case> cases = {
      {"every occurrence", "__A__ and __A__ and __A__", "x and x and x"},
      {"replaced text is not scanned again", "[__B__]", "[__A__]"},
      {"a value naming itself does not loop", "__AB__/__AB__", "__AB__/__AB__"},
      {"adjacent placeholders", "__A____B____A__", "x__A__x"},
      {"a stray underscore before a name", "___A__", "_x"},
      {"unknown names and fragments stay", "__C__ __A_ _A__", "__C__ __A_ _A__"},
      {"empty template", "", ""},
      {"no placeholder at all", "plain text_", "plain text_"},
  };
  for (const Case& c : cases) {
    // For "__A____B____A__" the pass emits x, then the literal "__A__" that is the value of __B__,
    // then x. A second scan would turn the middle into x as well.
    EXPECT_EQ(substitute(c.tmpl, {{"__A__", "x"}, {"__B__", "__A__"}, {"__AB__", "__AB__"}}), c.want) << c.name;
  }
}

TEST(HtmlEscape, TheFiveCharacters) {
  // The last character takes several bytes in UTF-8, none of which equals an ASCII markup
  // character, so escaping byte by byte leaves it whole.
  EXPECT_EQ(htmlEscape(R"(a&b<c>d'e"f 中)"), "a&amp;b&lt;c&gt;d&#39;e&#34;f 中");
  EXPECT_EQ(htmlEscape("&amp;"), "&amp;amp;");  // escaped text is escaped again, never decoded
}

TEST(CurrentBaseURL, SchemeAndHostFromTheRequest) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain request", {{"Host", "127.0.0.1:8080"}}, "http://127.0.0.1:8080"},
      {"behind a TLS proxy",
       {{"Host", "10.0.0.5:8080"}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "mem.example.test"}},
       "https://mem.example.test"},
      {"empty forwarded headers fall back", {{"Host", "h:1"}, {"X-Forwarded-Proto", ""}, {"X-Forwarded-Host", ""}},
       "http://h:1"},
      {"forwarded scheme only", {{"Host", "h:1"}, {"X-Forwarded-Proto", "https"}}, "https://h:1"},
      {"forwarded host only", {{"Host", "h:1"}, {"X-Forwarded-Host", "proxy.test:8443"}}, "http://proxy.test:8443"},
      {"values used as sent", {{"Host", "h"}, {"X-Forwarded-Proto", "HTTPS"}, {"X-Forwarded-Host", "a<b>/c"}},
       "HTTPS://a<b>/c"},
      {"no Host at all (HTTP/1.0)", {}, "http://"},
  };
  for (const Case& c : cases) {
    http::Request r;
    for (const auto& [name, value] : c.headers) r.headers.Add(name, value);
    EXPECT_EQ(currentBaseURL(r), c.want) << c.name;
  }
}

// Drops all records, so the server under test has a working logger but prints nothing.
class NullLog final : public log::Handler {
 public:
  [[nodiscard]] bool Enabled(log::Level /*level*/) const override { return false; }
  void Handle(const log::Record& /*r*/) override {}
};

// The two documents as the router serves them, for a tenant whose key
// carries markup characters.
class ServedDocuments : public ::testing::Test {
 protected:
  // Holds all five characters that htmlEscape changes, so the raw and escaped forms differ. The
  // ending "42" is the same in both, which lets the homepage test look for a trace of the key in
  // either form.
  static constexpr std::string_view kKey = R"(key<&>"'42)";

  // Tests that never call Serve themselves run with the key handed out whatever the peer, which is
  // why Get can leave remote empty.
  void SetUp() override { Serve(SkillDocKey::kAlways); }

  void Serve(SkillDocKey policy) {
    ServerConfig cfg;
    cfg.logger = log::Logger(std::make_shared<NullLog>());
    cfg.apiKey = std::string(kKey);
    cfg.skillDocKey = policy;
    server_ = NewServer(std::move(cfg));
    auto router = server_->Router(RouterParts{});
    // A failed ASSERT leaves only this helper, not the calling test, so router_ would keep its
    // former value.
    ASSERT_TRUE(router.has_value());
    router_ = *router;
  }

  http::ResponseWriter Get(std::string_view path, std::vector<std::pair<std::string, std::string>> headers,
                           std::string remote = "") {
    http::Request r;
    r.remote_addr = std::move(remote);
    r.method = "GET";
    r.target = r.path = std::string(path);
    for (const auto& [name, value] : headers) r.headers.Add(name, value);
    // Asked before the request is served: both documents have to be answerable on the calling
    // thread. A failure is recorded and the request still runs.
    EXPECT_TRUE(router_->ServesInline(r)) << path << " must not wait for a worker";
    http::ResponseWriter w;
    router_->ServeHTTP(w, r);
    return w;
  }

  std::shared_ptr<Server> server_;
  std::shared_ptr<http::Router> router_;
};

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

void expectNoPlaceholders(const std::string& body) {
  // The note's name stands here without the newline that renderSkillDoc matches with it. A
  // template that put the name in the middle of a line would keep it unreplaced, and this check
  // would find it.
  for (const char* name :
       {"__BASE_URL__", "__API_KEY__", "__API_KEY_HEADER__", "__AGENT_ID_HEADER__", "__API_KEY_NOTE__"}) {
    EXPECT_FALSE(contains(body, name)) << name << " left in the document";
  }
}

// Proxy headers and the default empty peer address do not hold the key back here, because the
// fixture starts with the kAlways policy.
TEST_F(ServedDocuments, SkillDocumentCarriesKeyAndForwardedOriginUnchanged) {
  const auto w = Get("/SKILL.md", {{"Host", "10.0.0.5:8080"},
                                   {"X-Forwarded-Proto", "https"},
                                   {"X-Forwarded-Host", "mem<x>.example.test"}});
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(w.Header().Get("Cache-Control"), "no-store");
  const std::string& doc = w.BodyView();
  expectNoPlaceholders(doc);
  EXPECT_TRUE(doc.starts_with("---\nname: nimb (Pelorin edition)\nversion: 1.0.0\n")) << doc.substr(0, 80);
  EXPECT_TRUE(contains(doc, R"(API Key  (apiKey): key<&>"'42)"));
  EXPECT_TRUE(contains(doc, "curl -sf 'https://mem<x>.example.test/healthz'"));
  // The key's own quote characters appear untouched inside the command line too, as the guide is
  // filled in without quoting for a shell.
  EXPECT_TRUE(contains(doc, "-H 'X-API-Key: key<&>\"'42'"));
  EXPECT_FALSE(contains(doc, "10.0.0.5")) << "the forwarded host replaces the connection's Host";
  EXPECT_FALSE(contains(doc, "&lt;")) << "Markdown is not HTML-escaped";
}

// Under kLoopback the key needs a loopback peer, no forwarding header and a loopback Host, all at
// once; the refused rows each break one of these. The last two rows show that kAlways ignores the
// peer and the headers, and that kNever refuses even a local one.
TEST_F(ServedDocuments, SkillDocumentHandsTheKeyOnlyWhereThePolicyAllows) {
  struct Case {
    SkillDocKey policy;
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    bool key;
    // Rows that leave the host out get a loopback name, so their result turns on the peer and the
    // forwarding headers alone.
    std::string host = "127.0.0.1:8080";
  };
  const std::vector<Case> cases = {
      {SkillDocKey::kLoopback, "127.0.0.1:5000", {}, true},
      {SkillDocKey::kLoopback, "127.9.0.3:5000", {}, true},
      {SkillDocKey::kLoopback, "[::1]:5000", {}, true},
      {SkillDocKey::kLoopback, "[::ffff:127.0.0.1]:5000", {}, true},
      {SkillDocKey::kLoopback, "10.0.0.7:5000", {}, false},
      {SkillDocKey::kLoopback, "[2001:db8::1]:5000", {}, false},
      {SkillDocKey::kLoopback, "", {}, false},
      // A proxy on this machine makes every client look local.
      {SkillDocKey::kLoopback, "127.0.0.1:5000", {{"X-Forwarded-For", "203.0.113.9"}}, false},
      {SkillDocKey::kLoopback, "127.0.0.1:5000", {{"X-Forwarded-Host", "mem.example.test"}}, false},
      {SkillDocKey::kLoopback, "127.0.0.1:5000", {{"Forwarded", "for=203.0.113.9"}}, false},
      {SkillDocKey::kLoopback, "127.0.0.1:5000", {}, true, "localhost:8080"},
      {SkillDocKey::kLoopback, "[::1]:5000", {}, true, "[::1]:8080"},
      // A page whose name was rebound to this machine is a loopback peer too;
      // a proxy that passes its public name on makes every client one.
      {SkillDocKey::kLoopback, "127.0.0.1:5000", {}, false, "evil.example:8080"},
      {SkillDocKey::kLoopback, "127.0.0.1:5000", {}, false, "memory.example"},
      {SkillDocKey::kLoopback, "127.0.0.1:5000", {}, false, ""},
      {SkillDocKey::kAlways, "10.0.0.7:5000", {{"X-Forwarded-For", "203.0.113.9"}}, true},
      {SkillDocKey::kNever, "127.0.0.1:5000", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote + " Host " + c.host + " policy " + std::to_string(static_cast<int>(c.policy)));
    // The policy is part of the server's configuration, so each row needs a new server.
    Serve(c.policy);
    auto headers = c.headers;
    headers.emplace_back("Host", c.host);
    // Copies the body, because the writer that Get returns is a temporary and is gone after this
    // statement.
    const std::string doc = Get("/SKILL.md", headers, c.remote).BodyView();
    expectNoPlaceholders(doc);
    EXPECT_EQ(contains(doc, kKey), c.key);
    EXPECT_EQ(contains(doc, "API Key  (apiKey): <your-api-key>"), !c.key);
    EXPECT_EQ(contains(doc, "`.run/api-key`"), !c.key);
    EXPECT_EQ(contains(doc, "-H 'X-API-Key: <your-api-key>'"), !c.key);
  }
}

// The port in Host has to survive into the sample commands, or they would call the wrong listener.
TEST_F(ServedDocuments, SkillDocumentWithoutProxyUsesHttpAndHost) {
  const std::string doc = Get("/SKILL.md", {{"Host", "127.0.0.1:18080"}}).BodyView();
  EXPECT_TRUE(contains(doc, "curl -sf 'http://127.0.0.1:18080/healthz'"));
  EXPECT_TRUE(contains(doc, "'http://127.0.0.1:18080/v1alpha2/nimbs/memories?limit=1'"));
}

// The policy is still kAlways, so the key is absent because the page never receives it, not
// because a policy withheld it.
TEST_F(ServedDocuments, HomepageEscapesTheForwardedHostAndNeverShowsTheKey) {
  const auto w = Get("/", {{"Host", "10.0.0.5:8080"}, {"X-Forwarded-Host", R"(h<b>"x'&y)"}});
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/html; charset=utf-8");
  const std::string& page = w.BodyView();
  expectNoPlaceholders(page);
  EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"zh-CN\">"));
  // All five escaped characters occur in this one host: h<b>"x'&y.
  EXPECT_TRUE(contains(page, "<code>http://h&lt;b&gt;&#34;x&#39;&amp;y</code>"));
  EXPECT_FALSE(contains(page, "h<b>")) << "the raw forwarded host reached the page";
  EXPECT_TRUE(contains(page, "<code>X-API-Key</code>") && contains(page, "<code>X-Ovrin-Agent-Id</code>"));
  // The bare "42" catches a key that was altered on its way into the page. It also means the
  // homepage template itself may not contain "42" anywhere.
  for (const std::string& form : {std::string(kKey), htmlEscape(kKey), std::string("42")}) {
    EXPECT_FALSE(contains(page, form)) << "the page shows the tenant's key as " << form;
  }
}

}  // namespace
}  // namespace ovrin::handler
