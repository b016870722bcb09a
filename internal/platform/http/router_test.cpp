#include "internal/platform/http/router.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovrin::http {
namespace {

using ::testing::HasSubstr;

// Answers with its name and the path values it was given.
std::shared_ptr<Handler> Named(std::string name) {
  // The name is captured by copy because the handler outlives this call.
  return MakeHandler([name](ResponseWriter& w, Request& r) {
    std::string body = name;
    // The values are written in iteration order, and the tables expect path order, left to right:
    // "tenantID=t1 id=m1", which is not alphabetical.
    for (const auto& [key, value] : r.path_values) body += " " + key + "=" + value;
    w.Write(body);
  });
}

// Notes its name in the "X-Trace" response header on the way in; refuses with
// 400 when the request carries "X-Refuse: <name>", as an identity check would.
Middleware Tracing(std::string name) {
  return [name](std::shared_ptr<Handler> next) {
    // Capturing next by value shares ownership, so the rest of the chain lives as long as this
    // handler.
    return MakeHandler([name, next](ResponseWriter& w, Request& r) {
      std::string seen = name;
      // Shows what is known at this level. For /v1alpha1/nimbs/t1/memories/m1 the group's
      // middleware notes "v1 tenantID=t1" without the id, because the group's own routes have not
      // been matched yet.
      for (const auto& [key, value] : r.path_values) seen += " " + key + "=" + value;
      // Add keeps the values of outer levels, so each middleware that ran leaves an entry of its
      // own.
      w.Header().Add("X-Trace", seen);
      if (r.headers.Get("X-Refuse") == name) {
        w.WriteHeader(400);
        // Returning without calling next stops the chain: no inner middleware, handler or default
        // answer runs.
        return;
      }
      next->ServeHTTP(w, r);
    });
  };
}

// Registration order matters to the tests: the expected "Allow" values follow it, such as "POST,
// GET" for /memories and "GET, PUT, DELETE" for /memories/{id}.
void AddMemoryRoutes(Routes& g) {
  g.Handle("POST", "/memories", Named("createMemory"));
  g.Handle("GET", "/memories", Named("listMemories"));
  g.Handle("GET", "/memories/{id}", Named("getMemory"));
  g.Handle("PUT", "/memories/{id}", Named("updateMemory"));
  g.Handle("DELETE", "/memories/{id}", Named("deleteMemory"));
  g.Handle("POST", "/imports", Named("createTask"));
  g.Handle("GET", "/imports", Named("listTasks"));
  g.Handle("GET", "/imports/{id}", Named("getTask"));
}

// The service's route table, with stand-in handlers.
std::shared_ptr<Router> ServiceRouter() {
  Routes routes;
  routes.Use(Tracing("top"));
  routes.Handle("GET", "/", Named("homepage"));
  routes.Handle("GET", "/SKILL.md", Named("skillDoc"));
  routes.Handle("GET", "/healthz", Named("healthz"));
  routes.Handle("GET", "/metrics", Named("metrics"));
  routes.Handle("POST", "/v1alpha1/nimbs", Named("provisionNimbs"));
  // Group and Use both return a reference, so the routes land in the group and not at the top
  // level. This prefix starts one segment below the top-level route /v1alpha1/nimbs, so the two do
  // not clash.
  AddMemoryRoutes(routes.Group("/v1alpha1/nimbs/{tenantID}").Use(Tracing("v1")));
  AddMemoryRoutes(routes.Group("/v1alpha2/nimbs").Use(Tracing("v2")));
  auto router = NewRouter(routes);
  EXPECT_TRUE(router.has_value()) << router.error().Message();
  return *router;
}

// Flat copy of one response for comparing with table rows. The writer is kept too, for tests that
// look at further headers.
struct Served {
  int status = 0;
  std::string body;
  std::string pattern;
  std::string allow;
  std::string trace;  // the X-Trace values joined by "|"
  ResponseWriter w;
};

// Sends one request through h. The request is local and gone on return, so path values can be
// checked only through what handlers and middlewares wrote into the response. A non-empty refuse
// names the Tracing middleware that should answer 400.
Served Serve(Handler& h, std::string method, std::string target, std::string refuse = "") {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  if (!refuse.empty()) r.headers.Add("X-Refuse", refuse);
  Served s;
  h.ServeHTTP(s.w, r);
  s.status = s.w.Status();
  s.body = s.w.BodyView();
  s.pattern = s.w.route_pattern;
  s.allow = std::string(s.w.Header().Get("Allow"));
  // Joins the values in the order they were added, outermost first: "top" then "v2" gives
  // "top|v2".
  for (auto v : s.w.Header().Values("X-Trace"))
    s.trace += (s.trace.empty() ? "" : "|") + std::string(v);
  return s;
}

TEST(RouterTest, RouteTable) {
  auto router = ServiceRouter();
  const std::string nf = "404 page not found\n";
  struct Case {
    std::string method, target;
    int status;
    std::string body, pattern, allow, trace;
  };
  // An empty pattern means no route or group was recorded. /v1alpha1/nimbs is a plain route, so a
  // GET there is a 405 with no pattern and only "top" in the trace; /v1alpha2/nimbs is a group
  // prefix, so a GET there is a 404 recorded as the group. Splitting comes before decoding:
  // "t1%2Fmemories/memories" is two segments, giving tenantID "t1/memories". A segment with a
  // malformed escape stays wholly undecoded, so "%41%" does not become "A%".
  const std::vector<Case> cases = {
      // Top-level routes, exactly.
      {"GET", "/", 200, "homepage", "/", "", "top"},
      {"GET", "/healthz", 200, "healthz", "/healthz", "", "top"},
      {"GET", "/healthz?x=1", 200, "healthz", "/healthz", "", "top"},
      {"GET", "http://example.com/healthz", 200, "healthz", "/healthz", "", "top"},
      {"GET", "/healthz/", 404, nf, "", "", "top"},
      {"GET", "//healthz", 404, nf, "", "", "top"},
      {"GET", "/HEALTHZ", 404, nf, "", "", "top"},
      {"GET", "*", 404, nf, "", "", "top"},
      {"GET", "/nowhere/at/all", 404, nf, "", "", "top"},
      {"POST", "/healthz", 405, "", "", "GET", "top"},
      // HEAD runs the GET route (the wire layer drops the body); no GET, no HEAD.
      {"HEAD", "/healthz", 200, "healthz", "/healthz", "", "top"},
      {"HEAD", "/v1alpha1/nimbs", 405, "", "", "POST", "top"},
      {"HEAD", "/v1alpha2/nimbs/memories/m1", 200, "getMemory id=m1", "/v1alpha2/nimbs/memories/{id}", "", "top|v2"},
      {"POST", "/v1alpha1/nimbs", 200, "provisionNimbs", "/v1alpha1/nimbs", "", "top"},
      {"GET", "/v1alpha1/nimbs", 405, "", "", "POST", "top"},
      // Groups: the prefix's parameters reach the group's middlewares.
      {"GET", "/v1alpha2/nimbs/memories/m1", 200, "getMemory id=m1",
       "/v1alpha2/nimbs/memories/{id}", "", "top|v2"},
      {"DELETE", "/v1alpha2/nimbs/memories/m1", 200, "deleteMemory id=m1",
       "/v1alpha2/nimbs/memories/{id}", "", "top|v2"},
      {"GET", "/v1alpha1/nimbs/t1/memories/m1?limit=5", 200, "getMemory tenantID=t1 id=m1",
       "/v1alpha1/nimbs/{tenantID}/memories/{id}", "", "top|v1 tenantID=t1"},
      {"POST", "/v1alpha1/nimbs/t1/imports", 200, "createTask tenantID=t1",
       "/v1alpha1/nimbs/{tenantID}/imports", "", "top|v1 tenantID=t1"},
      // Under a prefix but no route of the group: the group's middlewares
      // still run, then 404 or 405, recorded as the group.
      {"PATCH", "/v1alpha2/nimbs/memories/m1", 405, "", "/v1alpha2/nimbs/*", "GET, PUT, DELETE",
       "top|v2"},
      {"GET", "/v1alpha2/nimbs/nothing", 404, nf, "/v1alpha2/nimbs/*", "", "top|v2"},
      {"GET", "/v1alpha2/nimbs", 404, nf, "/v1alpha2/nimbs/*", "", "top|v2"},
      {"GET", "/v1alpha2/nimbs/", 404, nf, "/v1alpha2/nimbs/*", "", "top|v2"},
      {"GET", "/v1alpha2/nimbs/memories/", 404, nf, "/v1alpha2/nimbs/*", "", "top|v2"},
      {"GET", "/v1alpha2/nimbs/memories/m1/x", 404, nf, "/v1alpha2/nimbs/*", "", "top|v2"},
      {"GET", "/v1alpha1/nimbs/t1", 404, nf, "/v1alpha1/nimbs/{tenantID}/*", "",
       "top|v1 tenantID=t1"},
      {"GET", "/v1alpha2/nimbsx/memories", 404, nf, "", "", "top"},
      // Escapes: a segment is decoded on its own; "%2F" never separates.
      {"GET", "/%68ealth%7a", 200, "healthz", "/healthz", "", "top"},
      {"GET", "/v1alpha2/nimbs/memories/a%2Fb", 200, "getMemory id=a/b",
       "/v1alpha2/nimbs/memories/{id}", "", "top|v2"},
      {"GET", "/v1alpha2/nimbs/memories/%2E%2E%2F%2E%2E%2Fhealthz", 200,
       "getMemory id=../../healthz", "/v1alpha2/nimbs/memories/{id}", "", "top|v2"},
      {"GET", "/v1alpha2/nimbs/memories%2Fm1", 404, nf, "/v1alpha2/nimbs/*", "", "top|v2"},
      {"GET", "/v1alpha2%2Fnimbs/memories", 404, nf, "", "", "top"},
      {"GET", "/v1alpha1/nimbs/t1%2Fmemories/memories", 200, "listMemories tenantID=t1/memories",
       "/v1alpha1/nimbs/{tenantID}/memories", "", "top|v1 tenantID=t1/memories"},
      {"GET", "/v1alpha2/nimbs/memories/%zz", 200, "getMemory id=%zz",
       "/v1alpha2/nimbs/memories/{id}", "", "top|v2"},
      {"GET", "/v1alpha2/nimbs/memories/%41%", 200, "getMemory id=%41%",
       "/v1alpha2/nimbs/memories/{id}", "", "top|v2"},
  };
  for (const Case& c : cases) {
    // Names the row in each failure message, since the checks below share the same lines for every
    // case.
    SCOPED_TRACE(c.method + " " + c.target);
    Served s = Serve(*router, c.method, c.target);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.body, c.body);
    EXPECT_EQ(s.pattern, c.pattern);
    EXPECT_EQ(s.allow, c.allow);
    EXPECT_EQ(s.trace, c.trace);
  }
}

TEST(RouterTest, DefaultAnswersCarryTheirHeaders) {
  auto router = ServiceRouter();
  Served nf = Serve(*router, "GET", "/missing");
  EXPECT_EQ(nf.w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(nf.w.Header().Get("X-Content-Type-Options"), "nosniff");

  Served na = Serve(*router, "PATCH", "/v1alpha2/nimbs/memories");
  EXPECT_EQ(na.status, 405);
  // Methods appear in the order they were registered, not sorted.
  EXPECT_EQ(na.allow, "POST, GET");
  EXPECT_EQ(na.body, "");
  EXPECT_FALSE(na.w.Header().Has("Content-Type"));
}

// Without the refusal these three targets would give 405, 404 and 404. Getting 400 for each shows
// that the group's middleware runs before the method and the rest of the path are judged, and that
// the group's pattern is already recorded by then.
TEST(RouterTest, GroupMiddlewareAnswersBeforeTheGroupsRoutesAreMatched) {
  auto router = ServiceRouter();
  for (const char* target :
       {"/v1alpha2/nimbs/memories", "/v1alpha2/nimbs/nothing", "/v1alpha2/nimbs"}) {
    SCOPED_TRACE(target);
    Served s = Serve(*router, "PATCH", target, "v2");
    EXPECT_EQ(s.status, 400);
    EXPECT_EQ(s.pattern, "/v1alpha2/nimbs/*");
    EXPECT_EQ(s.trace, "top|v2");
  }
  // The top level refuses everything, unknown paths included.
  EXPECT_EQ(Serve(*router, "GET", "/missing", "top").status, 400);
}

TEST(RouterTest, MiddlewaresNestFirstAddedOutermost) {
  std::vector<std::string> order;
  // The handlers hold a reference to order, which is declared before the router and so outlives
  // it.
  auto mark = [&order](std::string name) -> Middleware {
    return [&order, name](std::shared_ptr<Handler> next) {
      return MakeHandler([&order, name, next](ResponseWriter& w, Request& r) {
        // Marks both sides of the call, so the sequence shows the return path as well: the
        // outermost middleware is first in and last out.
        order.push_back(name + ">");
        next->ServeHTTP(w, r);
        order.push_back("<" + name);
      });
    };
  };
  Routes routes;
  routes.Use(mark("a")).Use(mark("b"));
  routes.Group("/g").Use(mark("g")).HandleFunc(
      "GET", "/x", [&order](ResponseWriter&, Request&) { order.push_back("handler"); });
  auto router = NewRouter(routes);
  ASSERT_TRUE(router.has_value()) << router.error().Message();
  Serve(**router, "GET", "/g/x");
  EXPECT_THAT(order, ::testing::ElementsAre("a>", "b>", "g>", "handler", "<g", "<b", "<a"));
}

TEST(RouterTest, MostSpecificRouteWinsAndFallsBackToParameters) {
  Routes routes;
  routes.Handle("GET", "/a/b/c", Named("literal"));
  routes.Handle("GET", "/a/{x}/d", Named("param"));
  routes.Handle("GET", "/a/b", Named("ab"));
  routes.Handle("POST", "/a/{x}", Named("post"));
  // A pointer, because plain auto would deduce a value and Routes cannot be copied.
  auto nested = &routes.Group("/n/{outer}");
  nested->Group("/in/{inner}").Handle("GET", "/", Named("nested"));
  auto router = NewRouter(routes);
  ASSERT_TRUE(router.has_value()) << router.error().Message();

  struct Case {
    std::string method, target;
    int status;
    std::string body, pattern, allow;
  };
  // /a/b/d takes the literal "b" first, finds only "c" below it, then backs up to {x} and matches
  // with x=b. POST /a/b backs up as well, since the literal route has only GET. Where nothing in a
  // nested group matches, the innermost group containing the path is recorded: /n/o/in/i/ gives
  // the inner one, /n/o/out the outer.
  const std::vector<Case> cases = {
      {"GET", "/a/b/c", 200, "literal", "/a/b/c", ""},
      {"GET", "/a/b/d", 200, "param x=b", "/a/{x}/d", ""},
      {"GET", "/a/z/d", 200, "param x=z", "/a/{x}/d", ""},
      {"POST", "/a/b", 200, "post x=b", "/a/{x}", ""},
      // Both routes own the path: "Allow" names the methods of each.
      {"PUT", "/a/b", 405, "", "", "GET, POST"},
      {"GET", "/n/o/in/i", 200, "nested outer=o inner=i", "/n/{outer}/in/{inner}", ""},
      {"GET", "/n/o/in/i/", 404, "404 page not found\n", "/n/{outer}/in/{inner}/*", ""},
      {"GET", "/n/o/out", 404, "404 page not found\n", "/n/{outer}/*", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Served s = Serve(**router, c.method, c.target);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.body, c.body);
    EXPECT_EQ(s.pattern, c.pattern);
    EXPECT_EQ(s.allow, c.allow);
  }
}

// Sends the same Request three times, changing only its target, so values left from an earlier
// match would show up in a later one.
TEST(RouterTest, ReusedRequestForgetsTheLastRoute) {
  auto router = ServiceRouter();
  Request r;
  r.method = "GET";
  r.target = "/v1alpha1/nimbs/t1/memories/m1";
  ResponseWriter first;
  router->ServeHTTP(first, r);
  ASSERT_EQ(r.PathValue("id"), "m1");

  r.target = "/healthz";
  ResponseWriter second;
  // Filled in beforehand so that the router has to overwrite or clear it; an untouched field would
  // otherwise pass the last check.
  second.route_pattern = "stale";
  router->ServeHTTP(second, r);
  EXPECT_EQ(second.BodyView(), "healthz");
  EXPECT_TRUE(r.path_values.empty());

  r.target = "/missing";
  ResponseWriter third;
  third.route_pattern = "stale";
  router->ServeHTTP(third, r);
  EXPECT_EQ(third.route_pattern, "");
}

TEST(RouterTest, RequestWithoutTargetIsRoutedByItsPath) {
  auto router = ServiceRouter();
  Request r;
  r.method = "GET";
  // The target stays empty, which makes the router fall back to this field.
  r.path = "/v1alpha2/nimbs/memories/m1";
  ResponseWriter w;
  router->ServeHTTP(w, r);
  EXPECT_EQ(w.BodyView(), "getMemory id=m1");
}

// Answers true to the inline query, to tell it apart from the MakeHandler handlers, for which the
// test expects false.
class InlineHandler final : public Handler {
 public:
  void ServeHTTP(ResponseWriter& w, Request&) override { w.Write("inline"); }
  [[nodiscard]] bool ServesInline(const Request&) const override { return true; }
};

TEST(RouterTest, ServesInlineAsksTheHandlerThatWouldServe) {
  Routes routes;
  routes.Handle("GET", "/fast", std::make_shared<InlineHandler>());
  routes.Handle("GET", "/slow", Named("slow"));
  routes.Group("/g").Handle("GET", "/fast", std::make_shared<InlineHandler>());
  auto router = NewRouter(routes);
  ASSERT_TRUE(router.has_value()) << router.error().Message();
  // Only puts the question; no handler is run and no response is made.
  auto ask = [&](std::string method, std::string target) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    return (*router)->ServesInline(r);
  };
  EXPECT_TRUE(ask("GET", "/fast"));
  EXPECT_FALSE(ask("GET", "/slow"));
  EXPECT_TRUE(ask("GET", "/g/fast"));
  EXPECT_TRUE(ask("GET", "/missing"));
  // The path exists but the method does not, so the 405 answer is what would serve, not the slow
  // handler.
  EXPECT_TRUE(ask("POST", "/slow"));
}

TEST(RouterTest, BadTablesAreRefusedWithTheirReason) {
  struct Case {
    std::string name;
    // A function rather than a finished table, because the initializer list copies its cases and
    // Routes cannot be copied.
    std::function<void(Routes&)> build;
    std::string want;
  };
  auto h = Named("h");
  const std::vector<Case> cases = {
      {"relative pattern", [&](Routes& r) { r.Handle("GET", "healthz", h); }, "begin with"},
      {"empty segment", [&](Routes& r) { r.Handle("GET", "/a//b", h); }, "empty segment"},
      {"trailing slash", [&](Routes& r) { r.Handle("GET", "/a/", h); }, "empty segment"},
      {"empty parameter", [&](Routes& r) { r.Handle("GET", "/a/{}", h); }, "non-empty name"},
      {"parameter and text", [&](Routes& r) { r.Handle("GET", "/a/{id}.json", h); },
       "non-empty name"},
      {"text and parameter", [&](Routes& r) { r.Handle("GET", "/a/x{id}", h); }, "whole segment"},
      {"odd parameter name", [&](Routes& r) { r.Handle("GET", "/a/{i-d}", h); }, "parameter name"},
      {"repeated parameter", [&](Routes& r) { r.Handle("GET", "/{id}/x/{id}", h); }, "twice"},
      {"repeated across group", [&](Routes& r) { r.Group("/t/{id}").Handle("GET", "/m/{id}", h); },
       "twice"},
      {"twice", [&](Routes& r) { r.Handle("GET", "/x", h).Handle("GET", "/x", h); },
       "registered twice"},
      {"empty method", [&](Routes& r) { r.Handle("", "/x", h); }, "empty method"},
      {"bad method", [&](Routes& r) { r.Handle("GE T", "/x", h); }, "token"},
      {"no handler", [&](Routes& r) { r.Handle("GET", "/x", nullptr); }, "no handler"},
      {"root group", [&](Routes& r) { r.Group("/").Handle("GET", "/x", h); }, "at least one"},
      {"route under group",
       [&](Routes& r) {
         r.Group("/g").Handle("GET", "/x", h);
         r.Handle("GET", "/g/y", h);
       },
       "already use its prefix"},
      {"route on group prefix",
       [&](Routes& r) {
         // The group is left without routes: owning the prefix is enough to cause the conflict.
         r.Group("/g");
         r.Handle("GET", "/g", h);
       },
       "already use its prefix"},
      {"same prefix",
       [&](Routes& r) {
         // Parameter names do not tell prefixes apart, as {x} and {y} match the same segments.
         r.Group("/a/{x}");
         r.Group("/a/{y}");
       },
       "another group"},
      {"group under group",
       [&](Routes& r) {
         // Nesting has to go through the outer group's own Group call; a sibling whose prefix lies
         // below another is refused.
         r.Group("/a");
         r.Group("/a/b");
       },
       "under the group /a/*"},
      {"null middleware",
       [&](Routes& r) { r.Group("/g").Use([](std::shared_ptr<Handler>) { return nullptr; }); },
       "gave no handler"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Routes routes;
    // Only records the entries. Errors are expected from NewRouter, even for a malformed pattern.
    c.build(routes);
    auto router = NewRouter(routes);
    // Must end the test on failure, because error() may not be read from a result that holds a
    // router.
    ASSERT_FALSE(router.has_value());
    EXPECT_THAT(router.error().Message(), HasSubstr(c.want));
    // Each message carries this prefix besides its specific cause.
    EXPECT_THAT(router.error().Message(), HasSubstr("build router: "));
  }
}

}  // namespace
}  // namespace ovrin::http
