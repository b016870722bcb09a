#include "internal/service/writes/write_receipts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovrin::service::writes {
namespace {

using namespace std::chrono_literals;

struct ManualClock {
  timeutil::Time t = timeutil::Time::FromUnix(1'800'000'000);
  void Advance(std::chrono::seconds d) { t = timeutil::Time::FromUnix(t.UnixSeconds() + d.count(), t.Nanos()); }
};

std::string JSON(const WriteReceipt& r) {
  std::string out;
  json::Writer w(out);
  WriteJSON(w, r);
  return out;
}

TEST(WriteReceiptsTest, ReceiptFollowsItsWriteAndOnlyItsTenantSeesIt) {
  ManualClock clock;
  WriteReceipts receipts({.max = 10, .ttl = 1h, .now = [&] { return clock.t; }});
  auto id = receipts.Accept("tenant-a", WriteKind::kContent);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(receipts.Get("tenant-a", *id)->Status, kWriteQueued);
  EXPECT_FALSE(receipts.Get("tenant-b", *id)) << "another tenant's receipt is not found";
  EXPECT_FALSE(receipts.Get("tenant-a", "no-such-write"));

  clock.Advance(1s);
  receipts.Start(*id);
  EXPECT_EQ(receipts.Get("tenant-a", *id)->Status, kWriteRunning);
  clock.Advance(1s);
  receipts.Finish(*id, [](WriteReceipt& r) {
    r.MemoryID = "m-1";
    r.Outcome = "created";
    r.Added = {"m-1"};
  });
  const WriteReceipt done = *receipts.Get("tenant-a", *id);
  EXPECT_EQ(JSON(done), R"({"write_id":")" + *id +
                            R"(","kind":"content","status":"done","memory_id":"m-1","outcome":"created",)"
                            R"("memories_added":["m-1"],"memories_updated":[],"memories_deleted":[],)"
                            R"("accepted_at":"2027-01-15T08:00:00Z","started_at":"2027-01-15T08:00:01Z",)"
                            R"("finished_at":"2027-01-15T08:00:02Z"})");

  auto failed = receipts.Accept("tenant-a", WriteKind::kIngest);
  ASSERT_TRUE(failed);
  receipts.Finish(*failed, [](WriteReceipt& r) { r.Error = "create raw memory: internal error"; });
  const WriteReceipt f = *receipts.Get("tenant-a", *failed);
  EXPECT_EQ(f.Status, kWriteFailed);
  EXPECT_EQ(f.StartedAt, f.FinishedAt) << "a write failed before it started still shows when";
  EXPECT_EQ(JSON(f).find("memories_added"), std::string::npos) << JSON(f);
}

TEST(WriteReceiptsTest, OldestGoFirstByCountAndByAge) {
  ManualClock clock;
  WriteReceipts receipts({.max = 3, .ttl = 10s, .now = [&] { return clock.t; }});
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(*receipts.Accept("t", WriteKind::kContent));
    clock.Advance(2s);
  }
  // Count: the fourth pushed out the first, and only it.
  EXPECT_FALSE(receipts.Get("t", ids[0]));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_TRUE(receipts.Get("t", ids[i])) << i;
  EXPECT_EQ(receipts.Size(), 3U);

  // Age: accepted at 2 s, 4 s, 6 s; now 8 s, the TTL 10 s.
  clock.Advance(4s);  // 12 s: the one from 2 s is exactly 10 s old
  EXPECT_FALSE(receipts.Get("t", ids[1]));
  EXPECT_TRUE(receipts.Get("t", ids[2]));
  clock.Advance(10s);
  EXPECT_FALSE(receipts.Get("t", ids[3]));
  EXPECT_EQ(receipts.Size(), 0U) << "expired receipts are dropped, not only hidden";

  // A receipt forgotten (its write was never queued) leaves room for others.
  auto a = *receipts.Accept("t", WriteKind::kContent);
  receipts.Forget(a);
  EXPECT_FALSE(receipts.Get("t", a));
  for (int i = 0; i < 3; ++i) ids.push_back(*receipts.Accept("t", WriteKind::kContent));
  EXPECT_TRUE(receipts.Get("t", ids[4]));
  // Finishing a receipt already evicted does not bring it back.
  receipts.Finish(ids[0], nullptr);
  EXPECT_FALSE(receipts.Get("t", ids[0]));
}

TEST(WriteReceiptsTest, RefusedWritesLeaveNothingBehind) {
  // The defaults, an hour and 100,000: nothing but Forget removes these.
  WriteReceipts receipts;
  const auto kept = *receipts.Accept("t", WriteKind::kContent);
  // Refused one by one, and two accepted at once refused out of order.
  for (int i = 0; i < 1000; ++i) receipts.Forget(*receipts.Accept("t", WriteKind::kContent));
  const auto first = *receipts.Accept("t", WriteKind::kContent);
  const auto second = *receipts.Accept("t", WriteKind::kIngest);
  receipts.Forget(first);
  receipts.Forget(second);
  receipts.Forget(second);  // twice: harmless
  EXPECT_EQ(receipts.Size(), 1U);
  EXPECT_EQ(receipts.OrderLength(), 1U);
  EXPECT_TRUE(receipts.Get("t", kept));
}

}  // namespace
}  // namespace ovrin::service::writes
