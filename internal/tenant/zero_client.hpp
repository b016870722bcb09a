#pragma once

// Asks the instance provisioning service for a fresh database instance.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/platform/http/http_client.hpp"
#include "internal/platform/time/time.hpp"

namespace ovrin::tenant {

struct ZeroInstance {
  std::string ID;
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;  // never logged
  std::string ClaimURL;
  std::optional<timeutil::Time> ClaimExpiresAt;
};

// One POST per call; no retries, no credentials, no logging. Holds no
// mutable state: any number of provisioning calls share it.
class ZeroClient {
 public:
  // options.timeout bounds each call as a whole (30 s in the service).
  explicit ZeroClient(std::string baseURL, http::ClientOptions options = {});
  virtual ~ZeroClient() = default;
  ZeroClient(const ZeroClient&) = delete;
  ZeroClient& operator=(const ZeroClient&) = delete;

  virtual errors::Result<ZeroInstance> CreateInstance(const ctx::Context& ctx, std::string_view tag) const;

 private:
  std::string baseURL_;
  std::unique_ptr<http::Client> http_;
};

std::shared_ptr<ZeroClient> NewZeroClient(std::string baseURL);

}  // namespace ovrin::tenant
