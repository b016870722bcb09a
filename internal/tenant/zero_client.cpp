#include "internal/tenant/zero_client.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "internal/platform/json/reader.hpp"
#include "internal/platform/json/writer.hpp"

namespace ovrin::tenant {

namespace {

constexpr std::string_view kPrefix = "zero api create instance";
// How much of an error answer's body goes into the message.
constexpr std::size_t kBodyExcerpt = 1024;

// The answer's shape. Members we do not read are skipped; missing ones stay
// empty. expiresAt is read as text so that a malformed date costs only the
// claim expiry, not the instance.
struct zeroConnection {
  std::string host;
  std::int64_t port = 0;
  std::string username;
  std::string password;
};
struct zeroClaimInfo {
  std::string claimUrl;
};
struct zeroInstance {
  std::string id;
  std::string expiresAt;
  zeroConnection connection;
  zeroClaimInfo claimInfo;
};
struct zeroCreateResponse {
  zeroInstance instance;
};

const json::Schema<zeroConnection>& JsonSchema(const zeroConnection*) {
  static const auto s = json::Schema<zeroConnection>()
                            .Field("host", &zeroConnection::host)
                            .Field("port", &zeroConnection::port)
                            .Field("username", &zeroConnection::username)
                            .Field("password", &zeroConnection::password);
  return s;
}
const json::Schema<zeroClaimInfo>& JsonSchema(const zeroClaimInfo*) {
  static const auto s = json::Schema<zeroClaimInfo>().Field("claimUrl", &zeroClaimInfo::claimUrl);
  return s;
}
const json::Schema<zeroInstance>& JsonSchema(const zeroInstance*) {
  static const auto s = json::Schema<zeroInstance>()
                            .Field("id", &zeroInstance::id)
                            .Field("expiresAt", &zeroInstance::expiresAt)
                            .Field("connection", &zeroInstance::connection)
                            .Field("claimInfo", &zeroInstance::claimInfo);
  return s;
}
const json::Schema<zeroCreateResponse>& JsonSchema(const zeroCreateResponse*) {
  static const auto s = json::Schema<zeroCreateResponse>().Field("instance", &zeroCreateResponse::instance);
  return s;
}

std::unexpected<errors::Error> Failure(std::string_view what, errors::Error cause) {
  return errors::Fail(errors::Wrap(fmt::format("{}: {}", kPrefix, what), std::move(cause)));
}

// The base URL without any trailing "/", so that exactly one separates it
// from "instances".
std::string Endpoint(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/instances";
}

}  // namespace

ZeroClient::ZeroClient(std::string baseURL, http::ClientOptions options)
    : baseURL_(std::move(baseURL)), http_(std::make_unique<http::Client>(std::move(options))) {}

errors::Result<ZeroInstance> ZeroClient::CreateInstance(const ctx::Context& ctx, std::string_view tag) const {
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("tag");
  w.String(tag);
  w.EndObject();
  if (!w.Status()) return Failure("encode request", w.Status().error());

  auto request = http::NewRequest("POST", Endpoint(baseURL_), std::move(body));
  if (!request) return Failure("build request", request.error());
  request->headers = {{"Content-Type", "application/json"}};

  auto response = http_->Do(ctx, *request);
  if (!response) {
    // A failure after the status line arrived lost the body, not the call.
    if (response.error().As<http::BodyReadError>() != nullptr) return Failure("read response", response.error());
    return Failure("request failed", response.error());
  }
  if (response->status < 200 || response->status > 299) {
    const std::string_view excerpt = std::string_view(response->body).substr(0, kBodyExcerpt);
    return errors::Fail(fmt::format("{}: status {}: {}", kPrefix, response->status, excerpt));
  }

  zeroCreateResponse parsed;
  if (auto st = json::Decode(response->body, parsed); !st) return Failure("decode response", st.error());

  zeroInstance& in = parsed.instance;
  ZeroInstance out;
  out.ID = std::move(in.id);
  out.Host = std::move(in.connection.host);
  out.Port = in.connection.port;
  out.Username = std::move(in.connection.username);
  out.Password = std::move(in.connection.password);
  out.ClaimURL = std::move(in.claimInfo.claimUrl);
  // The claim expiry is informative only: absent or unreadable, the
  // instance is still good.
  if (!in.expiresAt.empty()) out.ClaimExpiresAt = timeutil::ParseRFC3339(in.expiresAt);
  return out;
}

std::shared_ptr<ZeroClient> NewZeroClient(std::string baseURL) {
  http::ClientOptions options;
  options.timeout = std::chrono::seconds(30);
  return std::make_shared<ZeroClient>(std::move(baseURL), std::move(options));
}

}  // namespace ovrin::tenant
