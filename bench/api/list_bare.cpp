// The two statements behind GET /v1alpha2/nimbs/memories?limit=50 (the count
// and the page, as the PostgreSQL memory repository sends them for a list
// without filters) run through the sql layer by 16 threads sharing one pool,
// for as long as the HTTP side is loaded: the baseline of the list figure.
//
// Usage: list_bare DSN [seconds] [threads]
// Prints list16.bare_rps= (count-and-page pairs per second) and
// list16.bare_total= (the count the statements saw).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/sql/database.hpp"
#include "internal/platform/sql/postgres/driver.hpp"
#include "internal/repository/memory_rows.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kCount = "SELECT COUNT(*) FROM memories WHERE state = 'active'";
const std::string kPage = "SELECT " + std::string(ovrin::repository::kMemoryColumns) +
                          " FROM memories WHERE state = 'active' ORDER BY updated_at DESC LIMIT $1 OFFSET $2";
constexpr std::int64_t kPageSize = 50;

// One list: the count, then the page read to its end. The values are only
// touched, as a caller that copies them out would.
bool ListOnce(ovrin::sql::Database& db, std::int64_t& total, std::size_t& bytes) {
  const auto bg = ovrin::ctx::Context::Background();
  auto count = db.QueryRow(bg, kCount);
  if (!count) {
    std::cerr << "list_bare: count: " << count.error().Message() << "\n";
    return false;
  }
  total = count->Int(0);
  const ovrin::sql::Value args[] = {kPageSize, std::int64_t{0}};
  auto rows = db.Query(bg, kPage, args);
  if (!rows) {
    std::cerr << "list_bare: page: " << rows.error().Message() << "\n";
    return false;
  }
  std::int64_t n = 0;
  for (;;) {
    auto next = rows->Next();
    if (!next) {
      std::cerr << "list_bare: page row: " << next.error().Message() << "\n";
      return false;
    }
    if (!*next) break;
    for (const auto& v : rows->CurrentValues()) bytes += v.IsNull() ? 0u : 1u;
    ++n;
  }
  return n == std::min(kPageSize, total);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: list_bare DSN [seconds] [threads]\n";
    return 2;
  }
  const std::string dsn = argv[1];
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 16;

  auto db = ovrin::sql::Database::Open(ovrin::sql::postgres::NewDriver(), dsn,
                                       {.max_open = threads, .max_idle = threads});
  // Every thread's session opened and its statements prepared before timing.
  std::atomic<std::int64_t> total{0};
  std::atomic<std::size_t> sink{0};
  {
    std::vector<std::thread> warm;
    std::atomic<bool> ok{true};
    for (int t = 0; t < threads; ++t) {
      warm.emplace_back([&] {
        std::int64_t tot = 0;
        std::size_t b = 0;
        for (int i = 0; i < 20; ++i) ok = ListOnce(*db, tot, b) && ok;
      });
    }
    for (auto& th : warm) th.join();
    if (!ok) return 1;
  }

  std::atomic<std::int64_t> done{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::int64_t mine = 0;
      std::int64_t tot = 0;
      std::size_t b = 0;
      while (Clock::now() < deadline) {
        if (!ListOnce(*db, tot, b)) {
          failed = true;
          break;
        }
        ++mine;
      }
      done += mine;
      if (tot > 0) total.store(tot);
      sink += b;
    });
  }
  for (auto& th : workers) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  (void)db->Close();
  if (failed) return 1;
  std::cout << "list16.bare_rps=" << static_cast<double>(done.load()) / elapsed << "\n";
  std::cout << "list16.bare_total=" << total.load() << "\n";
  return sink > 0 ? 0 : 1;
}
