/*
 * Checks that provisioning turns down an unsuitable configuration before it does any work. Each
 * case builds a service without a tenant repository, calls Provision once, and then looks at the
 * error, the calls made to the instance client, the captured log lines and the metric samples.
 */
#include "internal/service/tenant_service.hpp"

#include <gtest/gtest.h>

#include "internal/domain/errors.hpp"
#include "internal/platform/metrics/registry.hpp"
#include "tests/support/log_capture.hpp"

namespace ovrin::service {
namespace {

// Counts the calls that reach it; none should.
class CountingZero final : public tenant::ZeroClient {
 public:
  // The base class wants an address, but the override below makes no request to it.
  CountingZero() : ZeroClient("http://127.0.0.1:1") {}
  errors::Result<tenant::ZeroInstance> CreateInstance(const ctx::Context&, std::string_view) const override {
    ++calls;
    return errors::Fail("unexpected call");
  }
  // Mutable because the overridden method is const.
  mutable int calls = 0;
};

TEST(TenantServiceProvision, RefusesBeforeAnyStepWithoutLoggingOrCounting) {
  struct Case {
    std::string name;
    std::string backend;  // empty: no pool
    bool zero;
    std::string want;
    bool validation;
  };
  // The "stova" row has no client either, which pins the order of the checks: the backend is
  // refused first. A missing pool is a plain error, the other refusals are validation errors.
  const std::vector<Case> cases = {
      {"no pool", "", true, "tenant pool not configured", false},
      {"postgres backend", "postgres", true, R"(auto-provisioning requires tidb backend; got "postgres")", true},
      {"stova backend", "stova", false, R"(auto-provisioning requires tidb backend; got "stova")", true},
      {"provisioning off", "tidb", false, "provisioning disabled (TiDB Zero not configured)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture capture;
    prom::Registry registry;
    auto m = metrics::NewMetrics(registry);
    ASSERT_TRUE(m);
    auto zero = std::make_shared<CountingZero>();
    std::shared_ptr<tenant::TenantPool> pool;
    if (!c.backend.empty()) pool = tenant::NewPool({.Backend = c.backend});
    TenantService svc(nullptr, c.zero ? zero : nullptr, pool, log::Default(), *m, {});

    auto got = svc.Provision(ctx::Context::Background());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(errors::Is(got.error(), domain::ErrValidation), c.validation);
    // The empty Field says that the refusal concerns no particular input field.
    const auto* detail = got.error().As<domain::ValidationError>();
    EXPECT_EQ(detail != nullptr, c.validation);
    if (detail != nullptr) {
      EXPECT_EQ(detail->Field, "");
    }
    EXPECT_EQ(zero->calls, 0);
    EXPECT_TRUE(capture.Lines().empty());
    // A metric family may be listed while it has no samples; a sample would mean that something
    // was counted or timed.
    for (const auto& f : registry.Gather()) {
      if (f.name.starts_with("ovrin_provision")) {
        EXPECT_TRUE(f.samples.empty()) << f.name;
      }
    }
    if (pool) pool->Close();
  }
}

}  // namespace
}  // namespace ovrin::service
