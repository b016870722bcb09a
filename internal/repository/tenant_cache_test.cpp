/*
 * Runs the cache over an in-memory map that counts its GetByID calls, so the counter tells a
 * remembered row from a fresh read. Time is a fixture field the tests move by hand, which makes
 * expiry exact without sleeping. Tests also edit the map directly, to stand for a change made past
 * the cache.
 */
#include "internal/repository/tenant_cache.hpp"

#include <gtest/gtest.h>

#include <map>

namespace ovrin::repository {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The control plane's rows, counting reads.
class FakeTenants final : public TenantRepo {
 public:
  Status Create(const ctx::Context&, const domain::Tenant& t) override {
    rows[t.ID] = t;
    return {};
  }
  Result<domain::Tenant> GetByID(const ctx::Context&, std::string_view id) override {
    // Counted before the lookup, so a read of an absent tenant counts too.
    ++reads;
    auto it = rows.find(std::string(id));
    if (it == rows.end()) return errors::Fail(domain::ErrNotFound);
    return it->second;
  }
  Result<domain::Tenant> GetByName(const ctx::Context&, std::string_view) override {
    return errors::Fail(domain::ErrNotFound);
  }
  Status UpdateSchemaVersion(const ctx::Context&, std::string_view id, std::int64_t v) override {
    // The index operator creates a missing row, so this fake's updates succeed for an unknown id
    // as well.
    rows[std::string(id)].SchemaVersion = v;
    return {};
  }
  Status UpdateStatus(const ctx::Context&, std::string_view id, std::string_view status) override {
    rows[std::string(id)].Status = domain::TenantStatus(status);
    return {};
  }

  std::map<std::string, domain::Tenant> rows;
  int reads = 0;
};

domain::Tenant Row(std::string id, std::string_view status) {
  domain::Tenant t;
  t.ID = std::move(id);
  t.Status = domain::TenantStatus(status);
  return t;
}

class TenantCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<TenantRepo> Cached(std::size_t max_entries = 100) {
    // The clock captures the fixture and reads now_ at each call, so moving now_ takes effect on a
    // repository already built.
    return NewCachedTenantRepo(inner_, {.ttl = 1s, .max_entries = max_entries, .now = [this] { return now_; }});
  }
  std::shared_ptr<FakeTenants> inner_ = std::make_shared<FakeTenants>();
  Clock::time_point now_{};
  ctx::Context bg_ = ctx::Context::Background();
};

TEST_F(TenantCacheTest, ActiveRowsAreRememberedUntilTheyExpireOrAreWritten) {
  inner_->rows["a"] = Row("a", domain::kTenantActive);
  auto repo = Cached();
  ASSERT_TRUE(repo->GetByID(bg_, "a"));
  ASSERT_TRUE(repo->GetByID(bg_, "a"));
  // The first call fills the cache and the second is answered from it.
  EXPECT_EQ(inner_->reads, 1);

  // Deleted behind our back: refused once the entry expires.
  inner_->rows["a"].Status = domain::TenantStatus(domain::kTenantDeleted);
  now_ += 999ms;
  // At 999 ms of a 1 s lifetime the remembered row still hides the change.
  EXPECT_EQ(repo->GetByID(bg_, "a")->Status, domain::kTenantActive);
  now_ += 1ms;
  // At exactly 1000 ms the entry has expired, so this is the second read. The deleted row it
  // brings back is not remembered.
  EXPECT_EQ(repo->GetByID(bg_, "a")->Status, domain::kTenantDeleted);
  EXPECT_EQ(inner_->reads, 2);

  // A write through the cache is seen at once.
  ASSERT_TRUE(repo->UpdateStatus(bg_, "a", domain::kTenantActive));
  ASSERT_TRUE(repo->GetByID(bg_, "a"));
  ASSERT_TRUE(repo->UpdateSchemaVersion(bg_, "a", 7));
  EXPECT_EQ(repo->GetByID(bg_, "a")->SchemaVersion, 7);
  // Each write drops the entry, so the GetByID after each one reads again: reads three and four.
  EXPECT_EQ(inner_->reads, 4);
}

TEST_F(TenantCacheTest, OnlyActiveRowsAreRemembered) {
  inner_->rows["p"] = Row("p", domain::kTenantProvisioning);
  // Room for one entry: if either of the first two lookups took the slot, the active row below
  // could not be remembered.
  auto repo = Cached(/*max_entries=*/1);
  struct Case {
    std::string id;
    bool found;
  };
  for (const Case& c : {Case{"p", true}, Case{"missing", false}}) {
    // Two ids read twice each make the four reads expected below.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(static_cast<bool>(repo->GetByID(bg_, c.id)), c.found) << c.id;
  }
  EXPECT_EQ(inner_->reads, 4) << "rows not active, and absent ones, are read every time";

  inner_->rows["p"].Status = domain::TenantStatus(domain::kTenantActive);
  EXPECT_EQ(repo->GetByID(bg_, "p")->Status, domain::kTenantActive) << "a tenant that became active is seen at once";

  // Full of fresh entries: another tenant is read through, not remembered.
  inner_->rows["b"] = Row("b", domain::kTenantActive);
  ASSERT_TRUE(repo->GetByID(bg_, "b"));
  ASSERT_TRUE(repo->GetByID(bg_, "b"));
  // The fifth read stored "p" and filled the only slot. The clock has not moved, so "p" is still
  // fresh and both lookups of "b" go through, reads six and seven.
  EXPECT_EQ(inner_->reads, 7);
}

}  // namespace
}  // namespace ovrin::repository
