#include "internal/platform/log/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>

namespace ovrin::log {
namespace {

using namespace std::chrono_literals;

// Captures what a handler writes through a pipe.
class Capture {
 public:
  Capture() { EXPECT_EQ(::pipe(fds_.data()), 0); }
  ~Capture() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  [[nodiscard]] int fd() const { return fds_[1]; }
  std::string Read() {
    std::array<char, 4096> buf{};
    const ssize_t n = ::read(fds_[0], buf.data(), buf.size());
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
  }

 private:
  std::array<int, 2> fds_{};
};

TEST(Log, JSONLinesKeepAttributeOrderAndFormValues) {
  Capture cap;
  Logger logger(std::make_shared<JSONHandler>(cap.fd(), Level::kInfo));
  logger.Warn("database not ready, retrying",
              {{"attempt", 3},
               {"max_retries", 30},
               {"retry_delay", 90s},
               {"err", errors::Error("dial \"db\": <refused> & gone")},
               {"ok", true},
               {"ratio", 0.5}});
  const std::string line = cap.Read();
  const auto after_time = line.find("\",\"level\"");
  ASSERT_TRUE(line.starts_with("{\"time\":\"")) << line;
  ASSERT_NE(after_time, std::string::npos);
  EXPECT_EQ(line.substr(after_time),
            "\",\"level\":\"WARN\",\"msg\":\"database not ready, retrying\",\"attempt\":3,"
            "\"max_retries\":30,\"retry_delay\":\"1m30s\","
            "\"err\":\"dial \\\"db\\\": \\u003crefused\\u003e \\u0026 gone\",\"ok\":true,"
            "\"ratio\":0.5}\n");
}

TEST(Log, LevelsBelowTheMinimumAreDropped) {
  Capture cap;
  Logger logger(std::make_shared<JSONHandler>(cap.fd(), Level::kInfo));
  logger.Debug("hidden");
  logger.Info("shown");
  EXPECT_NE(cap.Read().find("\"msg\":\"shown\""), std::string::npos);
}

TEST(Log, TextLinesQuoteOnlyWhatNeedsIt) {
  Capture cap;
  Logger logger(std::make_shared<TextHandler>(cap.fd(), Level::kInfo));
  logger.Error("failed to encode response",
               {{"err", errors::Error("broken pipe")}, {"task_id", "abc-1"}, {"empty", ""},
                {"name", "Zoë"}, {"quote", "a\"b"}, {"dur", 2s}});
  const std::string line = cap.Read();
  // "2026/12/14 05:11:23 ERROR ..."
  ASSERT_GT(line.size(), 20u);
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[13], ':');
  EXPECT_EQ(line.substr(20),
            "ERROR failed to encode response err=\"broken pipe\" task_id=abc-1 empty=\"\" "
            "name=Zoë quote=\"a\\\"b\" dur=2s\n");
}

}  // namespace
}  // namespace ovrin::log
