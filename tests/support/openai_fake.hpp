#pragma once

// The scriptable OpenAI-style fake (tests/fakes/openai_fake.py) as a child
// process of a C++ test: started on a free port, scripted and inspected over
// its control endpoints, stopped with the object. If the test process dies,
// the fake sees its standard input close and stops by itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.hpp"
#include "internal/platform/http/http_client.hpp"
#include "internal/platform/json/reader.hpp"
#include "tests/support/python_process.hpp"

namespace ovrin::testing {

// One request as the fake received it.
struct FakeRequest {
  std::string method;
  std::string path;
  std::vector<std::vector<std::string>> headers;  // [name, value] in arrival order
  std::string body;
  std::int64_t peer_port = 0;

  // The first value of a header, or empty (names without regard to case).
  [[nodiscard]] std::string Header(std::string_view name) const {
    const auto* h = Find(name);
    return h != nullptr ? (*h)[1] : std::string();
  }
  [[nodiscard]] bool HasHeader(std::string_view name) const { return Find(name) != nullptr; }

 private:
  [[nodiscard]] const std::vector<std::string>* Find(std::string_view name) const {
    const auto lower = [](char c) {
      return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    };
    for (const auto& h : headers) {
      if (h.size() == 2 && h[0].size() == name.size() &&
          std::equal(name.begin(), name.end(), h[0].begin(),
                     [&](char a, char b) { return lower(a) == lower(b); })) {
        return &h;
      }
    }
    return nullptr;
  }
};

inline const json::Schema<FakeRequest>& JsonSchema(const FakeRequest*) {
  static const auto s = json::Schema<FakeRequest>()
                            .Field("method", &FakeRequest::method)
                            .Field("path", &FakeRequest::path)
                            .Field("headers", &FakeRequest::headers)
                            .Field("body", &FakeRequest::body)
                            .Field("peer_port", &FakeRequest::peer_port);
  return s;
}

struct FakeRequestList {
  std::vector<FakeRequest> requests;
};
inline const json::Schema<FakeRequestList>& JsonSchema(const FakeRequestList*) {
  static const auto s =
      json::Schema<FakeRequestList>().Field("requests", &FakeRequestList::requests);
  return s;
}

class OpenAIFake {
 public:
  // Extra arguments for the fake, e.g. {"--tls-cert", path, "--tls-key", path};
  // script names another fake of tests/fakes built on the same machinery.
  explicit OpenAIFake(std::vector<std::string> extra_args = {}, std::string control_ca_file = {},
                      std::string script = "openai_fake.py")
      : control_(ControlOptions(std::move(control_ca_file))) {
    scheme_ = control_.Options().ca_file.empty() ? "http" : "https";
    Start(std::move(extra_args), script);
  }
  ~OpenAIFake() { Stop(); }
  OpenAIFake(const OpenAIFake&) = delete;
  OpenAIFake& operator=(const OpenAIFake&) = delete;

  [[nodiscard]] bool Running() const { return process_.Started() && port_ > 0; }
  [[nodiscard]] int Port() const { return port_; }
  // "http://127.0.0.1:<port>", no trailing "/".
  [[nodiscard]] std::string URL() const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_);
  }

  // Queues answers (a JSON array text) for one path, or for any path.
  void Script(std::string_view answers_json, std::string_view path = {}) {
    std::string body = "{\"answers\":" + std::string(answers_json);
    if (!path.empty()) body += ",\"path\":\"" + std::string(path) + "\"";
    body += "}";
    Control("POST", "script", body);
  }
  // Changes the defaults, e.g. R"({"delay_ms": 50, "dims": 8})".
  void Configure(std::string_view config_json) {
    Control("POST", "config", std::string(config_json));
  }
  void Reset() { Control("POST", "reset", "{}"); }

  std::vector<FakeRequest> Requests() {
    FakeRequestList list;
    const std::string body = Control("GET", "requests", "");
    if (auto st = json::Decode(body, list); !st)
      ADD_FAILURE() << "fake requests: " << st.error().Message();
    return std::move(list.requests);
  }
  // Waits until at least count requests have been recorded.
  bool WaitRequests(std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto req = http::NewRequest("GET", URL() + "/_fake/wait?count=" + std::to_string(count) +
                                           "&timeout_ms=" + std::to_string(timeout.count()));
    if (!req) return false;
    auto resp = control_.Do(ctx::Context::Background(), *req);
    return resp && resp->status == 200;
  }

 private:
  static http::ClientOptions ControlOptions(std::string ca_file) {
    http::ClientOptions o;
    o.timeout = std::chrono::seconds(30);
    o.max_response_bytes = std::size_t{64} << 20;
    o.ca_file = std::move(ca_file);
    return o;
  }

  std::string Control(std::string_view method, std::string_view name, std::string body) {
    auto req = http::NewRequest(method, URL() + "/_fake/" + std::string(name), std::move(body));
    if (!req) {
      ADD_FAILURE() << "fake control request: " << req.error().Message();
      return {};
    }
    req->headers.emplace_back("Content-Type", "application/json");
    auto resp = control_.Do(ctx::Context::Background(), *req);
    if (!resp) {
      ADD_FAILURE() << "fake control " << name << ": " << resp.error().Message();
      return {};
    }
    if (resp->status != 200)
      ADD_FAILURE() << "fake control " << name << ": " << resp->status << " " << resp->body;
    return std::move(resp->body);
  }

  void Start(std::vector<std::string> extra_args, const std::string& script) {
    std::vector<std::string> args = {std::string(OVRIN_SOURCE_DIR) + "/tests/fakes/" + script, "--port", "0",
                                     "--exit-on-stdin-eof"};
    for (auto& a : extra_args) args.push_back(std::move(a));
    // The first line of its output is the port it listens on.
    const std::string line = process_.Start(args, std::chrono::seconds(30));
    port_ = std::atoi(line.c_str());
    if (process_.Started() && port_ <= 0) ADD_FAILURE() << "the fake did not report its port: \"" << line << "\"";
  }

  void Stop() { process_.Stop(/*terminate=*/true); }

  http::Client control_;
  std::string scheme_;
  PythonProcess process_;
  int port_ = 0;
};

}  // namespace ovrin::testing
