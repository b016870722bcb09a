/*
 * Fills the console page and the agents' guide from their templates, and reads from a request what
 * those pages need. currentBaseURL builds the address that a caller hands to renderHomepage or
 * renderSkillDoc, and both render through substitute. Only the HTML page escapes its values; the
 * guide is Markdown and takes them raw. The two loopback checks answer separate questions, one
 * about the peer and one about the host name, and share no state.
 */
#include "internal/handler/page_templates.hpp"

#include "internal/platform/hostname/hostname.hpp"

namespace ovrin::handler {

std::string substitute(std::string_view tmpl, std::initializer_list<Placeholder> placeholders) {
  std::string starts;  // first characters of the names: the only places a match can begin
  for (const Placeholder& p : placeholders) {
    if (!p.name.empty() && starts.find(p.name.front()) == std::string::npos) starts += p.name.front();
  }
  std::string out;
  out.reserve(tmpl.size() + tmpl.size() / 8);
  std::size_t i = 0;
  while (i < tmpl.size()) {
    // With no usable names starts is empty, nothing is found, and the template is copied whole.
    const std::size_t at = tmpl.find_first_of(starts, i);
    if (at == std::string_view::npos) {
      out += tmpl.substr(i);
      break;
    }
    out += tmpl.substr(i, at - i);
    i = at;
    const Placeholder* hit = nullptr;
    for (const Placeholder& p : placeholders) {
      if (!p.name.empty() && tmpl.substr(i).starts_with(p.name)) {
        hit = &p;
        break;
      }
    }
    if (hit != nullptr) {
      out += hit->value;
      i += hit->name.size();
    } else {
      // Advance by one character only, since a name may begin at the next: with the name "__A__",
      // "___A__" emits "_" and then matches from index 1.
      out += tmpl[i];
      ++i;
    }
  }
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string currentBaseURL(const http::Request& r) {
  std::string_view scheme = r.headers.Get("X-Forwarded-Proto");
  if (scheme.empty()) scheme = "http";
  std::string_view host = r.headers.Get("X-Forwarded-Host");
  if (host.empty()) host = r.headers.Get("Host");
  std::string url;
  url.reserve(scheme.size() + 3 + host.size());
  url.append(scheme).append("://").append(host);
  return url;
}

std::string renderHomepage(std::string_view baseURL) {
  const std::string base = htmlEscape(baseURL);
  const std::string keyHeader = htmlEscape("X-API-Key");
  const std::string agentHeader = htmlEscape("X-Ovrin-Agent-Id");
  return substitute(homepageTemplate(), {{"__BASE_URL__", base},
                                         {"__API_KEY_HEADER__", keyHeader},
                                         {"__AGENT_ID_HEADER__", agentHeader}});
}

namespace {

constexpr std::string_view kKeyWithheldNote =
    "\n> 出于安全考虑，只有在运行服务的这台机器上打开 `/SKILL.md` 时才会显示 API Key。请向部署者索取 API Key"
    "（用 `make run` 启动时保存在 `.run/api-key`），并把下文所有 `<your-api-key>` 换成它。\n";

}  // namespace

std::string renderSkillDoc(std::string_view baseURL, std::optional<std::string_view> apiKey) {
  // The note's name includes its newline, so with a key present the whole line disappears instead
  // of leaving a blank one.
  return substitute(skillTemplate(), {{"__BASE_URL__", baseURL},
                                      {"__API_KEY_NOTE__\n", apiKey ? std::string_view() : kKeyWithheldNote},
                                      {"__API_KEY__", apiKey.value_or("<your-api-key>")}});
}

bool fromLoopbackDirectly(const http::Request& r) {
  for (const char* proxied : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Real-IP"}) {
    if (!r.headers.Get(proxied).empty()) return false;
  }
  std::string_view host = r.remote_addr;
  if (host.starts_with('[')) {
    // "[::1]:5000" has its bracket at index 4, so three characters from index 1 give "::1".
    // Without a closing bracket the host becomes empty and the answer is false.
    host = host.substr(1, host.find(']') == std::string_view::npos ? 0 : host.find(']') - 1);
  } else {
    host = host.substr(0, host.rfind(':'));
  }
  if (host.starts_with("::ffff:")) host.remove_prefix(7);
  return host == "::1" || host.starts_with("127.");
}

bool namesLoopback(std::string_view host) {
  // A host that cannot be normalized counts as not loopback.
  const auto name = hostname::Normalize(host);
  return name && hostname::IsLoopback(*name);
}

}  // namespace ovrin::handler
