/*
 * Drives the JSON and text log handlers against real file descriptors and checks the bytes that
 * come out. The short cases log through a pipe and read it back at once; the threaded cases log to
 * a temporary file, which takes far more output than a pipe could hold without a reader. Handlers
 * built with Delivery::kBuffered are read back only after Flush, or after the process that held
 * them has ended. The file is read with pread, so a check does not move the offset that writes
 * through the same descriptor use.
 */
#include "internal/platform/log/log.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ovrin::log {
namespace {

using namespace std::chrono_literals;

// Captures what a handler writes through a pipe.
class Capture {
 public:
  // A fatal gtest assertion cannot stand in a constructor, so a failed pipe is recorded and the
  // test goes on.
  Capture() { EXPECT_EQ(::pipe(fds_.data()), 0); }
  ~Capture() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // A copy would hold the same two descriptors and close them a second time.
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  [[nodiscard]] int fd() const { return fds_[1]; }
  // Makes a single read of at most 4096 bytes. The object holds the write end open itself, so an
  // empty pipe blocks here instead of giving end of file: call it only after something was logged.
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
  // The time differs on each run, so the exact comparison starts at the quote that closes it.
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
  // "2026/12/14 05:11:23" is 19 characters long, with a slash at index 4 and the first colon at
  // 13. One space follows, so the level begins at index 20.
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[13], ':');
  // The space, the empty value and the inner quote each force quoting; the non-ASCII name does
  // not, and the message stays bare despite its spaces.
  EXPECT_EQ(line.substr(20),
            "ERROR failed to encode response err=\"broken pipe\" task_id=abc-1 empty=\"\" "
            "name=Zoë quote=\"a\\\"b\" dur=2s\n");
}

// Lines logged at once by several threads are gathered into fewer writes;
// each comes out whole, none is lost, and a call returns only once its own
// line is in the file.
TEST(Log, ConcurrentLinesAreWholeAndWrittenBeforeTheCallReturns) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = ::fileno(file);
  Logger logger(std::make_shared<JSONHandler>(fd, Level::kInfo));
  // Runs on several threads at once: each call has its own buffer and offset, and they share only
  // the descriptor.
  const auto contents = [fd] {
    std::string all;
    std::array<char, 65536> buf{};
    off_t at = 0;
    for (ssize_t n; (n = ::pread(fd, buf.data(), buf.size(), at)) > 0; at += n) all.append(buf.data(), static_cast<std::size_t>(n));
    return all;
  };
  constexpr int kThreads = 4;
  // Each log call is followed by a reread of the whole file, so the work grows with the square of
  // the line count. 4 * 150 = 600 lines keep that affordable.
  constexpr int kLines = 150;
  const std::string filler(300, 'x');  // several lines exceed a pipe's atomic size together
  std::atomic<int> unwritten{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        logger.Info("line", {{"id", id}, {"filler", filler}});
        // The closing quote belongs to the search, or id "1-1" would be found inside "1-10".
        if (contents().find("\"id\":\"" + id + "\"") == std::string::npos) ++unwritten;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(unwritten, 0);

  std::istringstream lines(contents());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // A line torn or mixed with another would break the start or the end. The prefix check also
    // keeps back() from running on an empty line.
    ASSERT_EQ(line.rfind("{\"time\":", 0), 0u) << line;
    ASSERT_EQ(line.back(), '}') << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
  std::fclose(file);
}

}  // namespace
}  // namespace ovrin::log

namespace ovrin::log {
namespace {

// Reads from offset 0 whatever the descriptor's own position. A read error ends the loop just as
// end of file does, and what was read so far is returned.
std::string FileContents(int fd) {
  std::string all;
  std::array<char, 65536> buf{};
  off_t at = 0;
  for (ssize_t n; (n = ::pread(fd, buf.data(), buf.size(), at)) > 0; at += n) all.append(buf.data(), static_cast<std::size_t>(n));
  return all;
}

// Threads that log at once, some ending before the lines are out: after
// Flush every line is there, whole, once, and each thread's in its order.
TEST(BufferedLog, ConcurrentLinesAreWholeInOrderAndAllThereAfterFlush) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = ::fileno(file);
  auto handler = std::make_shared<JSONHandler>(fd, Level::kInfo, Delivery::kBuffered);
  Logger logger(handler);
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  const std::string filler(300, 'x');  // many lines exceed one write together
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logger.Info("line", {{"t", t}, {"i", i}, {"filler", filler}});
    });
  }
  for (auto& th : threads) th.join();
  // The joins come first, so all the log calls have returned and Flush has the complete set of
  // lines to account for.
  handler->Flush();

  std::istringstream lines(FileContents(fd));
  // next[t] is the number expected in thread t's next line.
  std::vector<int> next(kThreads, 0);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(line.starts_with("{\"time\":") && line.ends_with("\"}")) << line;
    const auto t_at = line.find("\"t\":");
    const auto i_at = line.find("\"i\":");
    ASSERT_NE(t_at, std::string::npos);
    ASSERT_NE(i_at, std::string::npos);
    // Skips the four characters of the key; stoi then stops at the comma. The key "time" cannot
    // match, as its t is not followed by a quote.
    const auto t = static_cast<std::size_t>(std::stoi(line.substr(t_at + 4)));
    const int i = std::stoi(line.substr(i_at + 4));
    // One comparison catches loss, repetition and reordering: if 5 is due, then 6, 4 or a second 4
    // fails. Lines missing from a thread's tail show up only in the total below.
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order or a line lost";
    ++next[t];
  }
  EXPECT_EQ(count, kThreads * kLines);
  std::fclose(file);
}

// A line logged after another thread's line that it waited for comes out
// after it, whichever buffers the two sat in.
TEST(BufferedLog, LinesFollowEachOtherAcrossThreadsAsTheyWereLogged) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = ::fileno(file);
  auto handler = std::make_shared<JSONHandler>(fd, Level::kInfo, Delivery::kBuffered);
  Logger logger(handler);
  constexpr int kRounds = 3000;
  std::atomic<int> turn{0};  // even: the first thread logs; odd: the second
  // Parity 0 logs 0, 2, 4 and so on, parity 1 the odd numbers, up to 5999 together.
  auto player = [&](int parity) {
    for (int n = parity; n < 2 * kRounds; n += 2) {
      while (turn.load(std::memory_order_acquire) != n) std::this_thread::yield();
      logger.Info("turn", {{"n", n}});
      // The release store pairs with the other thread's acquire load, so call n has returned
      // before call n + 1 begins. This gives the lines one true order to check against.
      turn.store(n + 1, std::memory_order_release);
    }
  };
  std::thread first(player, 0);
  std::thread second(player, 1);
  first.join();
  second.join();
  handler->Flush();

  std::istringstream lines(FileContents(fd));
  int want = 0;
  for (std::string line; std::getline(lines, line); ++want) {
    // The closing brace keeps turn 1 from matching turn 12.
    ASSERT_NE(line.find("\"n\":" + std::to_string(want) + "}"), std::string::npos) << "want turn " << want << ": " << line;
  }
  EXPECT_EQ(want, 2 * kRounds);
  std::fclose(file);
}

// Nothing is lost when the process ends without a flush: by the handler's
// destruction, by exit() and by quick_exit() with the handler still alive.
TEST(BufferedLog, EveryLineIsOutWhenTheProcessEnds) {
  enum class End { kDestroy, kExit, kQuickExit };
  const std::pair<const char*, End> cases[] = {
      {"destroyed", End::kDestroy}, {"exit", End::kExit}, {"quick_exit", End::kQuickExit}};
  constexpr int kLines = 5000;
  for (const auto& [name, end] : cases) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int fd = ::fileno(file);
    // The handler is made after the fork, in the child alone. Both processes share the open file,
    // so the parent can read what the child wrote.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto handler = std::make_shared<TextHandler>(fd, Level::kInfo, Delivery::kBuffered);
      {
        // The inner scope ends the logger first, so that it holds no reference to the handler when
        // reset() is called below.
        Logger logger(handler);
        std::thread other([&] {
          for (int i = 0; i < kLines; ++i) logger.Info("other", {{"i", i}});
        });
        for (int i = 0; i < kLines; ++i) logger.Info("main", {{"i", i}});
        other.join();
      }
      // Neither exit() nor quick_exit() destroys local objects, so the handler's destructor does
      // not run on these two paths.
      if (end == End::kExit) std::exit(0);
      if (end == End::kQuickExit) std::quick_exit(0);
      // _exit runs no exit handlers, so here the lines must be out by the time reset() returns.
      handler.reset();
      ::_exit(0);
    }
    int status = 0;
    // Waiting first makes sure the child has finished writing before the file is read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
    const std::string all = FileContents(fd);
    int count = 0;
    for (std::size_t at = 0; (at = all.find('\n', at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, 2 * kLines) << name;
    // The last line of each thread is the one most likely to be still in a buffer at the end.
    EXPECT_NE(all.find("INFO main i=" + std::to_string(kLines - 1) + "\n"), std::string::npos) << name;
    EXPECT_NE(all.find("INFO other i=" + std::to_string(kLines - 1) + "\n"), std::string::npos) << name;
    std::fclose(file);
  }
}

}  // namespace
}  // namespace ovrin::log
