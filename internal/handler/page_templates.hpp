#pragma once

// The two documents served to people and agents outside the API: the
// browser console at "/" and the agents' connection guide at "/SKILL.md".
// Both are text templates kept as files beside this one (homepage.html,
// skill.md) and built into the binary.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/http/http.hpp"

namespace ovrin::handler {

// The raw templates, generated from the files at build time.
std::string_view homepageTemplate();
std::string_view skillTemplate();

struct Placeholder {
  std::string_view name;
  std::string_view value;
};

// Replaces every occurrence of the placeholders in one left-to-right pass;
// replaced text is never scanned again, so a value that looks like a
// placeholder stays as it is. Where two names match at one position the
// first listed wins.
std::string substitute(std::string_view tmpl, std::initializer_list<Placeholder> placeholders);

// Replaces & < > ' " by &amp; &lt; &gt; &#39; &#34;.
std::string htmlEscape(std::string_view text);

// "<scheme>://<host>" of the request as its client sees it: X-Forwarded-Proto
// when not empty, else "http" (the listener never speaks TLS); the host from
// X-Forwarded-Host when not empty, else Host. Both headers are taken as sent.
std::string currentBaseURL(const http::Request& r);

// The console page for this base URL; every value in it is HTML-escaped.
std::string renderHomepage(std::string_view baseURL);

// The connection guide with the base URL and the single tenant's key as they
// are; without a key, a placeholder in its place and a note on where to get it.
std::string renderSkillDoc(std::string_view baseURL, std::optional<std::string_view> apiKey);

// Whether the request came straight from this machine: a loopback peer and
// no header of a forwarding proxy (a proxy on this machine makes every
// client look local).
bool fromLoopbackDirectly(const http::Request& r);

// Whether a Host header names this machine by a loopback name or address
// (localhost, 127.0.0.0/8, [::1], any port).
bool namesLoopback(std::string_view host);

}  // namespace ovrin::handler
