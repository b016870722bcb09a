/*
 * Builds routing trees from a table of routes and groups, and sends requests to the handler that
 * their raw path and method select. NewRouter has RouterBuilder check the table and make one
 * Dispatcher per level, wrapped in that level's middlewares; a group's chain hangs as a mount in
 * its parent's tree. A request enters through Router, which clears the values of the last one, and
 * passes down level by level: Find cuts the path, Walk fills a Match, and the dispatcher calls the
 * endpoint or the mounted chain. Serving only reads the trees.
 */
#include "internal/platform/http/router.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace ovrin::http {

namespace {

// Parameters one level of the table (the top level or one group) may hold.
constexpr std::size_t kMaxParams = 8;

// -1 for a character that is no hex digit. The decoders below use the result untested, so
// ValidEscapes must have accepted the segment first.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether every "%" of s starts a two-digit escape. A segment with a broken
// escape is used as received, as the server keeps such a path.
bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// Whether the raw segment, percent-decoded, equals the literal. Decodes on
// the fly: no allocation on the matching path.
bool SegmentEquals(std::string_view raw, bool escaped, std::string_view literal) {
  // The literal is compared as written in the pattern and only the request's side is decoded:
  // "%61pi" equals "api", as 6 * 16 + 1 is 97, "a".
  if (!escaped || !ValidEscapes(raw)) return raw == literal;
  std::size_t j = 0;
  for (std::size_t i = 0; i < raw.size(); ++i, ++j) {
    if (j == literal.size()) return false;
    char c = raw[i];
    if (c == '%') {
      c = static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2]));
      i += 2;
    }
    if (c != literal[j]) return false;
  }
  return j == literal.size();
}

// Decodes a parameter's value. The path was split into segments before this, so "a%2Fb" stays one
// value and comes out as "a/b". A "+" is left as it is.
std::string DecodeSegment(std::string_view raw) {
  if (raw.find('%') == std::string_view::npos || !ValidEscapes(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    out.push_back(static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2])));
    i += 2;
  }
  return out;
}

// The path of the request target as it came on the wire, without the query.
// A request built without a target (in-process callers) is routed by its path.
std::string_view RawPath(const Request& r) {
  if (r.target.empty()) return r.path;
  std::string_view raw = r.target;
  if (const std::size_t q = raw.find('?'); q != std::string_view::npos) raw = raw.substr(0, q);
  // Absolute form ("http://host/path"), as proxies send it.
  if (!raw.empty() && raw.front() != '/') {
    if (const std::size_t scheme = raw.find("://"); scheme != std::string_view::npos) {
      const std::size_t slash = raw.find('/', scheme + 3);
      raw = slash == std::string_view::npos ? std::string_view("/") : raw.substr(slash);
    }
  }
  return raw;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsParamNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

struct Endpoint {
  std::string method;
  std::shared_ptr<Handler> handler;
  std::string pattern;                   // full pattern, group prefixes included
  std::vector<std::string> param_names;  // of this level's segments, in order
};

// Where a group hangs in its parent's tree.
struct Mount {
  std::vector<std::string> param_names;  // of the prefix's segments at the parent's level
  std::string pattern;                   // the full prefix followed by "/*"
  std::shared_ptr<Handler> chain;        // the group's middlewares around its dispatcher
};

// One position in a level's tree. A node with a mount has neither children nor endpoints; the
// builder refuses to mix them. Children are held by pointer, so a Node* stays good while literals
// grows.
struct Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
  std::unique_ptr<Node> param;
  std::vector<Endpoint> endpoints;
  std::string allow;  // the endpoints' methods, for 405
  std::unique_ptr<Mount> mount;

  [[nodiscard]] bool HasChildren() const { return !literals.empty() || param != nullptr; }
};

// Paths that exist without the request's method, remembered for 405's
// "Allow"; more than this many can only come from a contrived table.
constexpr std::size_t kMaxKnownPaths = 4;

// What one Walk found. At most one of endpoint and mount is set; known_paths may be filled beside
// them by branches tried before. The pointers lead into the dispatcher's tree and params are raw
// pieces of the request's path, so a Match must not outlive either.
struct Match {
  const Endpoint* endpoint = nullptr;
  const Mount* mount = nullptr;
  std::array<const Node*, kMaxKnownPaths> known_paths{};
  std::size_t nknown = 0;
  std::array<std::string_view, kMaxParams> params{};
  std::size_t nparams = 0;
};

// Depth-first: a literal child before the parameter child, so that the most
// specific route wins and a dead end on a literal falls back to a parameter.
// rest is empty at the end of the path, otherwise "/" and the segments left.
bool Walk(const Node& node, std::string_view rest, std::string_view method, Match& m) {
  // Checked before rest, since a group owns its prefix and whatever is below it. The search does
  // not come back to try a parameter beside it, even if the group has no such route.
  if (node.mount) {
    m.mount = node.mount.get();
    return true;
  }
  if (rest.empty()) {
    for (const Endpoint& e : node.endpoints) {
      if (e.method == method) {
        m.endpoint = &e;
        return true;
      }
    }
    // HEAD is answered wherever GET is, as GET would be without the body
    // (the wire layer leaves it out).
    if (method == "HEAD") {
      for (const Endpoint& e : node.endpoints) {
        if (e.method == "GET") {
          m.endpoint = &e;
          return true;
        }
      }
    }
    // The path exists, but not for this method. Returning false lets the search go on: with GET
    // /users/me and POST /users/{id}, a POST to /users/me ends here first and then matches with id
    // = "me".
    if (!node.endpoints.empty() && m.nknown < kMaxKnownPaths) m.known_paths[m.nknown++] = &node;
    return false;
  }
  // For "/users/42" end is 6, segment "users" and after "/42". A trailing slash leaves "/", whose
  // empty segment matches neither a literal nor a parameter, so "/users/" is not "/users".
  const std::size_t end = rest.find('/', 1);
  const std::string_view segment = rest.substr(1, end == std::string_view::npos ? end : end - 1);
  const std::string_view after =
      end == std::string_view::npos ? std::string_view() : rest.substr(end);
  const bool escaped = segment.find('%') != std::string_view::npos;
  for (const auto& [literal, child] : node.literals) {
    if (!SegmentEquals(segment, escaped, literal)) continue;
    if (Walk(*child, after, method, m)) return true;
    break;  // literals of one node differ, so no other can match
  }
  if (node.param && !segment.empty() && m.nparams < kMaxParams) {
    m.params[m.nparams++] = segment;
    if (Walk(*node.param, after, method, m)) return true;
    // Undone on a dead end, because SetParams pairs values and names by position.
    --m.nparams;
  }
  return false;
}

// The methods of every route whose path is the request's, once each.
std::string AllowedMethods(const Match& m) {
  if (m.nknown == 1) return m.known_paths[0]->allow;
  std::vector<std::string_view> methods;
  for (std::size_t i = 0; i < m.nknown; ++i) {
    for (const Endpoint& e : m.known_paths[i]->endpoints) {
      if (std::find(methods.begin(), methods.end(), e.method) == methods.end()) {
        methods.push_back(e.method);
      }
    }
  }
  std::string out;
  for (std::string_view method : methods) {
    if (!out.empty()) out += ", ";
    out += method;
  }
  return out;
}

// Appends, so the values that outer groups set stay in place; Router::ServeHTTP clears them before
// the first level.
void SetParams(Request& r, const std::vector<std::string>& names, const Match& m) {
  for (std::size_t i = 0; i < names.size() && i < m.nparams; ++i) {
    r.path_values.emplace_back(names[i], DecodeSegment(m.params[i]));
  }
}

// Routes the requests of one level: the top level, or one group below its
// prefix of depth segments.
class Dispatcher final : public Handler {
 public:
  explicit Dispatcher(std::size_t depth) : depth_(depth) {}

  Node& Root() { return root_; }

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    Match m;
    Find(r, m);
    if (m.endpoint != nullptr) {
      SetParams(r, m.endpoint->param_names, m);
      w.route_pattern = m.endpoint->pattern;
      m.endpoint->handler->ServeHTTP(w, r);
    } else if (m.mount != nullptr) {
      SetParams(r, m.mount->param_names, m);
      w.route_pattern = m.mount->pattern;
      m.mount->chain->ServeHTTP(w, r);
    } else if (m.nknown > 0) {
      MethodNotAllowed(w, AllowedMethods(m));
    } else {
      NotFound(w);
    }
  }

  // Finds the route afresh and sets no path values. Without a match the answer is the 404 or 405
  // made by this dispatcher, hence true.
  [[nodiscard]] bool ServesInline(const Request& r) const override {
    Match m;
    Find(r, m);
    if (m.endpoint != nullptr) return m.endpoint->handler->ServesInline(r);
    if (m.mount != nullptr) return m.mount->chain->ServesInline(r);
    return true;
  }

  [[nodiscard]] bool StreamsBody(const Request& r) const override {
    Match m;
    Find(r, m);
    if (m.endpoint != nullptr) return m.endpoint->handler->StreamsBody(r);
    if (m.mount != nullptr) return m.mount->chain->StreamsBody(r);
    return false;
  }

  [[nodiscard]] bool SpoolsBody(const Request& r) const override {
    Match m;
    Find(r, m);
    if (m.endpoint != nullptr) return m.endpoint->handler->SpoolsBody(r);
    if (m.mount != nullptr) return m.mount->chain->SpoolsBody(r);
    return false;
  }

  void ServeRefusal(ResponseWriter& w, const Request& r) const override {
    Match m;
    Find(r, m);
    if (m.endpoint != nullptr) return m.endpoint->handler->ServeRefusal(w, r);
    if (m.mount != nullptr) return m.mount->chain->ServeRefusal(w, r);
    // The qualified name calls the base class's version; a plain call would come back here without
    // end.
    Handler::ServeRefusal(w, r);
  }

 private:
  void Find(const Request& r, Match& m) const {
    std::string_view rest = RawPath(r);
    // A target such as "*" has no path to walk: m stays empty and ServeHTTP answers 404.
    if (!rest.starts_with('/')) return;
    if (depth_ == 0) {
      // Only the top level maps "/" to its root. In a group at "/api" the skip below leaves
      // nothing of "/api", which reaches the group's root, but "/" of "/api/", which matches no
      // route.
      if (rest == "/") rest = {};
    } else {
      // The parent matched the prefix, so its segments are there to skip.
      for (std::size_t i = 0; i < depth_; ++i) {
        if (rest.empty()) return;
        // Each level starts from the full path: with depth 2, "/api/v1/users" becomes "/v1/users"
        // and then "/users".
        const std::size_t next = rest.find('/', 1);
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
      }
    }
    Walk(root_, rest, r.method, m);
  }

  const std::size_t depth_;
  Node root_;
};

struct Segment {
  std::string text;  // a literal, or a parameter's name
  bool param = false;
};

// Splits a pattern into segments: "/users/{id}" gives the literal users and the parameter id. "/"
// gives none, and a doubled or trailing slash is refused as an empty segment, so no literal in the
// tree is empty.
errors::Result<std::vector<Segment>> ParsePattern(std::string_view pattern) {
  if (!pattern.starts_with('/')) return errors::Fail("pattern must begin with \"/\"");
  std::vector<Segment> segments;
  if (pattern == "/") return segments;
  std::string_view rest = pattern.substr(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg.empty()) return errors::Fail("empty segment");
    if (seg.front() == '{') {
      const std::string_view name = seg.substr(1, seg.size() - 1);
      if (!seg.ends_with('}') || name.size() < 2) {
        return errors::Fail("parameter segment must be \"{name}\" with a non-empty name");
      }
      const std::string_view bare = name.substr(0, name.size() - 1);
      for (char c : bare) {
        if (!IsParamNameChar(c)) return errors::Fail("parameter name must be letters, digits or _");
      }
      segments.push_back({std::string(bare), true});
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) {
        return errors::Fail("a parameter must fill its whole segment");
      }
      segments.push_back({std::string(seg), false});
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return segments;
}

}  // namespace

// Turns a Routes table into dispatchers, one per level.
class RouterBuilder {
 public:
  // Builds one level and, through AddGroup, the levels below it, stopping at the first error.
  // outer_params holds the names used by enclosing groups. Routes go in before groups, so the
  // order in which a table mixes them does not matter.
  static errors::Result<std::shared_ptr<Handler>> BuildLevel(
      const Routes& level, const std::string& full_prefix, std::size_t depth,
      const std::vector<std::string>& outer_params) {
    auto dispatcher = std::make_shared<Dispatcher>(depth);
    for (const Routes::RouteDef& route : level.routes_) {
      const std::string label = route.method + " " + full_prefix + route.pattern;
      if (auto st = AddRoute(*dispatcher, route, full_prefix, outer_params); !st) {
        return errors::Fail(errors::Wrap("route " + label, st.error()));
      }
    }
    for (const auto& group : level.groups_) {
      const std::string label = full_prefix + group->prefix_;
      if (auto st = AddGroup(*dispatcher, *group, full_prefix, depth, outer_params); !st) {
        return errors::Fail(errors::Wrap("group " + label, st.error()));
      }
    }
    std::shared_ptr<Handler> chain = dispatcher;
    // Wrapped from last to first, so the middleware given to Use first is outermost: A then B
    // makes A(B(dispatcher)).
    for (auto it = level.middlewares_.rbegin(); it != level.middlewares_.rend(); ++it) {
      chain = (*it) ? (*it)(chain) : nullptr;
      if (chain == nullptr) {
        return errors::Fail("middleware of \"" + (full_prefix.empty() ? "/" : full_prefix) +
                            "\" gave no handler");
      }
    }
    return chain;
  }

 private:
  // Walks (and grows) the tree along segments; refuses to pass a group's mount.
  static errors::Result<Node*> Descend(Node& root, const std::vector<Segment>& segments,
                                       std::vector<std::string>& params) {
    // params comes in with the outer names, so a name cannot repeat across nested groups either. A
    // failure may leave new nodes behind, which go when the failed build drops its dispatcher.
    Node* node = &root;
    for (const Segment& seg : segments) {
      // With the routes in first, this catches a group below another of the same level, such as
      // "/api/v1" after "/api".
      if (node->mount) return errors::Fail("lies under the group " + node->mount->pattern);
      if (seg.param) {
        for (const std::string& name : params) {
          if (name == seg.text) return errors::Fail("parameter {" + seg.text + "} appears twice");
        }
        params.push_back(seg.text);
        // One child serves parameters of any name: "/users/{id}" and "/users/{name}/posts" share
        // it, as the names are kept with the endpoint. GET "/{a}" and GET "/{b}" therefore count
        // as registered twice.
        if (!node->param) node->param = std::make_unique<Node>();
        node = node->param.get();
        continue;
      }
      Node* next = nullptr;
      for (auto& [literal, child] : node->literals) {
        if (literal == seg.text) next = child.get();
      }
      if (next == nullptr) {
        node->literals.emplace_back(seg.text, std::make_unique<Node>());
        next = node->literals.back().second.get();
      }
      node = next;
    }
    return node;
  }

  static errors::Status AddRoute(Dispatcher& d, const Routes::RouteDef& route,
                                 const std::string& full_prefix,
                                 const std::vector<std::string>& outer_params) {
    if (route.method.empty()) return errors::Fail("empty method");
    for (char c : route.method) {
      if (!IsTokenChar(c)) return errors::Fail("method is not an HTTP token");
    }
    if (!route.handler) return errors::Fail("no handler");
    auto segments = ParsePattern(route.pattern);
    if (!segments) return errors::Fail(segments.error());
    std::vector<std::string> params = outer_params;
    auto node = Descend(d.Root(), *segments, params);
    if (!node) return errors::Fail(node.error());
    if ((*node)->mount)
      return errors::Fail("is the prefix of the group " + (*node)->mount->pattern);
    if (params.size() - outer_params.size() > kMaxParams)
      return errors::Fail("too many parameters");
    for (const Endpoint& e : (*node)->endpoints) {
      if (e.method == route.method) return errors::Fail("registered twice");
    }
    Endpoint e;
    e.method = route.method;
    e.handler = route.handler;
    // The root route of group "/api" is reported as "/api", the form its requests have; at the top
    // level it stays "/".
    e.pattern =
        route.pattern == "/" && !full_prefix.empty() ? full_prefix : full_prefix + route.pattern;
    // With outer_params {org} and params {org, id} only id is kept: the outer dispatcher sets org
    // itself.
    e.param_names.assign(params.begin() + static_cast<std::ptrdiff_t>(outer_params.size()),
                         params.end());
    if (!(*node)->allow.empty()) (*node)->allow += ", ";
    (*node)->allow += e.method;
    (*node)->endpoints.push_back(std::move(e));
    return {};
  }

  static errors::Status AddGroup(Dispatcher& d, const Routes& group, const std::string& full_prefix,
                                 std::size_t depth, const std::vector<std::string>& outer_params) {
    auto segments = ParsePattern(group.prefix_);
    if (!segments) return errors::Fail(segments.error());
    if (segments->empty()) return errors::Fail("a group prefix needs at least one segment");
    std::vector<std::string> params = outer_params;
    auto node = Descend(d.Root(), *segments, params);
    if (!node) return errors::Fail(node.error());
    Node& at = **node;
    if (at.mount) return errors::Fail("prefix taken by another group");
    // Walk stops at a mount, so routes already on or below this node would become unreachable.
    if (!at.endpoints.empty() || at.HasChildren()) {
      return errors::Fail("routes outside the group already use its prefix");
    }
    if (params.size() - outer_params.size() > kMaxParams)
      return errors::Fail("too many parameters");
    const std::string prefix = full_prefix + group.prefix_;
    // The group's dispatcher must skip all segments before its own: "/api/v1" at the top gives
    // depth 2, and a group "/users" inside it 3.
    auto chain = BuildLevel(group, prefix, depth + segments->size(), params);
    if (!chain) return errors::Fail(chain.error());
    auto mount = std::make_unique<Mount>();
    mount->param_names.assign(params.begin() + static_cast<std::ptrdiff_t>(outer_params.size()),
                              params.end());
    mount->pattern = prefix + "/*";
    mount->chain = std::move(*chain);
    at.mount = std::move(mount);
    return {};
  }
};

Routes::~Routes() = default;

// Covers the level's routes and groups whether they are added before or after this call, since the
// chain is built only in NewRouter.
Routes& Routes::Use(Middleware middleware) {
  middlewares_.push_back(std::move(middleware));
  return *this;
}

// Only records the route. A bad method or pattern or a null handler shows up as an error from
// NewRouter.
Routes& Routes::Handle(std::string_view method, std::string_view pattern,
                       std::shared_ptr<Handler> handler) {
  routes_.push_back({std::string(method), std::string(pattern), std::move(handler)});
  return *this;
}

Routes& Routes::HandleFunc(std::string_view method, std::string_view pattern, HandlerFunc fn) {
  return Handle(method, pattern, fn ? MakeHandler(std::move(fn)) : nullptr);
}

// The reference stays valid as more groups are added, because each is held by pointer; it lives as
// long as this table.
Routes& Routes::Group(std::string_view prefix) {
  groups_.push_back(std::make_unique<Routes>());
  groups_.back()->prefix_.assign(prefix);
  return *groups_.back();
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) {
  // A connection reuses its Request: nothing of the last route may linger.
  r.path_values.clear();
  r.values.clear();
  w.route_pattern.clear();
  chain_->ServeHTTP(w, r);
}

bool Router::ServesInline(const Request& r) const {
  return chain_->ServesInline(r);
}

bool Router::StreamsBody(const Request& r) const {
  return chain_->StreamsBody(r);
}

bool Router::SpoolsBody(const Request& r) const { return chain_->SpoolsBody(r); }

void Router::ServeRefusal(ResponseWriter& w, const Request& r) const {
  chain_->ServeRefusal(w, r);
}

// The trees copy the table's strings and share its handlers, so they do not point into routes.
// Later changes to the table do not reach the router.
errors::Result<std::shared_ptr<Router>> NewRouter(const Routes& routes) {
  auto chain = RouterBuilder::BuildLevel(routes, "", 0, {});
  if (!chain) return errors::Fail(errors::Wrap("build router", chain.error()));
  return std::make_shared<Router>(std::move(*chain));
}

void NotFound(ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

void MethodNotAllowed(ResponseWriter& w, std::string_view allow) {
  w.Header().Set("Allow", allow);
  w.WriteHeader(405);
}

}  // namespace ovrin::http
