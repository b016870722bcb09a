/*
 * Checks the collector against a made-up proc tree in a temporary directory, and then against the
 * real one for the running test. The made-up tree allows exact values and broken files, while the
 * live process allows only plausible ranges.
 */
#include "internal/platform/metrics/process_collector.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace ovrin::prom {
namespace {

namespace fs = std::filesystem;

// Flattens the families into name and value, and checks on the way that each has one sample and
// that only CPU time is a counter.
std::map<std::string, double> Values(const ProcessCollector& c) {
  std::vector<Family> families;
  c.Collect(families);
  std::map<std::string, double> out;
  for (const Family& f : families) {
    EXPECT_EQ(f.samples.size(), 1U) << f.name;
    EXPECT_EQ(f.kind == Kind::kCounter, f.name == "process_cpu_seconds_total") << f.name;
    if (!f.samples.empty()) out[f.name] = f.samples[0].value;
  }
  return out;
}

class ProcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a string literal pointer.
    char tmpl[] = "/tmp/ovrin-proc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // collector reads it.
    std::ofstream(root_ / rel) << text;
  }

  fs::path root_;
};

TEST_F(ProcFixture, ReadsEachValueFromItsFile) {
  // The command name holds ") " itself: fields are counted after the last ")".
  Write("self/stat",
        "1234 (a) b) S 1 2 3 4 5 6 7 8 9 10 250 150 0 0 20 0 1 0 4200 123456789 1000 "
        "18446744073709551615 1 1 0\n");
  Write("self/limits",
        "Limit                     Soft Limit           Hard Limit           Units     \n"
        "Max cpu time              unlimited            unlimited            seconds   \n"
        "Max open files            4096                 524288               files     \n");
  Write("stat", "cpu  1 2 3 4\nbtime 1700000000\nprocesses 9\n");
  // Only the number of entries matters, so empty files do.
  for (const char* fd : {"0", "1", "2"}) Write(std::string("self/fd/") + fd, "");

  // Tick rate and page size depend on the machine, so the expected values use the same sysconf
  // calls as the collector.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(Values(ProcessCollector(root_)),
            (std::map<std::string, double>{
                {"process_cpu_seconds_total", 400 / ticks},
                {"process_max_fds", 4096},
                {"process_open_fds", 3},
                {"process_resident_memory_bytes", 1000 * page},
                {"process_start_time_seconds", 1700000000 + 4200 / ticks},
                {"process_virtual_memory_bytes", 123456789},
            }));
}

TEST_F(ProcFixture, UnreadableValuesAreLeftOut) {
  // Only three fields follow the name, too few for any stat value. The limit is not a number, and
  // with no fd directory the count fails as well.
  Write("self/stat", "1234 (truncated) S 1 2\n");
  Write("self/limits", "Max open files            many\n");
  EXPECT_TRUE(Values(ProcessCollector(root_)).empty());
  EXPECT_TRUE(Values(ProcessCollector((root_ / "missing").string())).empty());
}

TEST(ProcessCollectorTest, ThisProcess) {
  auto v = Values(ProcessCollector());
  ASSERT_EQ(v.size(), 6U);
  EXPECT_GE(v["process_open_fds"], 3);
  EXPECT_GE(v["process_max_fds"], v["process_open_fds"]);
  EXPECT_GT(v["process_resident_memory_bytes"], 0);
  EXPECT_GE(v["process_virtual_memory_bytes"], v["process_resident_memory_bytes"]);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The boot time is in whole seconds, hence a second of slack. The one-day lower bound would
  // expose a wrong unit or a missing boot time.
  EXPECT_LE(v["process_start_time_seconds"], now + 1);
  EXPECT_GT(v["process_start_time_seconds"], now - 24 * 3600);
}

}  // namespace
}  // namespace ovrin::prom
