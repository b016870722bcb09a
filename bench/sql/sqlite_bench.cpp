// Durable single-row writes a second into one SQLite file, by 1, 16 and 64
// writers at once: our driver (every write carried by the file's one
// writer, committed in groups) against what SQLite gives without it (a
// connection per writer, each commit its own, waiting in the busy handler
// for the file's lock). Both run WAL with synchronous=FULL, on a file in
// OVRIN_BENCH_DIR (default: the current directory; a tmpfs flatters both).
// Prints one key=value line per figure and the ratios.

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/sql/database.hpp"
#include "internal/platform/sql/sqlite/driver.hpp"

namespace {

using namespace std::chrono_literals;
constexpr auto kRun = 3s;

std::string FreshFile(const char* name) {
  const char* dir = std::getenv("OVRIN_BENCH_DIR");
  const std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : ".") + "/" + name + "-" +
                           std::to_string(::getpid()) + ".db";
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  return path;
}

void RemoveFile(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

// Runs body on n threads for kRun; the writes a second they reported.
template <class Body>
double Rate(int n, Body body) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      long mine = 0;
      for (long i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        if (body(t, i)) ++mine;
      }
      done += mine;
    });
  }
  std::this_thread::sleep_for(kRun);
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(done.load()) / std::chrono::duration<double>(kRun).count();
}

double GroupCommit(int writers) {
  const std::string path = FreshFile("group");
  auto db = ovrin::sql::Database::Open(ovrin::sql::sqlite::NewDriver(), path, {.max_open = writers + 1, .max_idle = writers + 1});
  const auto bg = ovrin::ctx::Context::Background();
  if (!db->ExecScript(bg, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")) return 0;
  const double rate = Rate(writers, [&](int t, long i) {
    return db->Exec(bg, "INSERT INTO t (v) VALUES (?)", {std::to_string(t) + "-" + std::to_string(i)}).has_value();
  });
  (void)db->Close();
  db.reset();
  RemoveFile(path);
  return rate;
}

double BusyHandler(int writers) {
  const std::string path = FreshFile("busy");
  std::vector<sqlite3*> conns(static_cast<std::size_t>(writers));
  for (auto& c : conns) {
    sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(c, 10000);
    sqlite3_exec(c, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  }
  sqlite3_exec(conns[0], "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, v TEXT)", nullptr, nullptr, nullptr);
  std::vector<sqlite3_stmt*> stmts(conns.size());
  for (std::size_t i = 0; i < conns.size(); ++i) {
    sqlite3_prepare_v2(conns[i], "INSERT INTO t (v) VALUES (?)", -1, &stmts[i], nullptr);
  }
  const double rate = Rate(writers, [&](int t, long i) {
    sqlite3_stmt* s = stmts[static_cast<std::size_t>(t)];
    const std::string v = std::to_string(t) + "-" + std::to_string(i);
    sqlite3_bind_text(s, 1, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    const bool ok = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    return ok;
  });
  for (auto* s : stmts) sqlite3_finalize(s);
  for (auto* c : conns) sqlite3_close_v2(c);
  RemoveFile(path);
  return rate;
}

}  // namespace

int main() {
  for (const int writers : {1, 16, 64}) {
    const double group = GroupCommit(writers);
    const double busy = BusyHandler(writers);
    std::printf("sqlite_durable_writes_per_s{writers=%d,path=group_commit}=%.0f\n", writers, group);
    std::printf("sqlite_durable_writes_per_s{writers=%d,path=busy_handler}=%.0f\n", writers, busy);
    std::printf("sqlite_group_commit_ratio{writers=%d}=%.2f\n", writers, busy > 0 ? group / busy : 0.0);
  }
  return 0;
}
