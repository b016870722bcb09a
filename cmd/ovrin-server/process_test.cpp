// The process's shutdown sequence, driven through a test build of the real
// process (shutdown_probe) with a handler that ignores its context.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/ovrin-server/process.hpp"

// posix_spawn takes the child's environment as an argument; passing this one gives the probe the
// test's own variables.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Binding with sin_port left at 0 makes the kernel pick an unused port, which getsockname then
// reads back. The socket is closed before returning so that the probe can bind the same port
// itself.
std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Returns a connected descriptor that the caller must close, or -1 when the connection is refused,
// as happens while the probe has not opened its listener yet.
int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads from fd into out until want appears or the deadline passes.
bool ReadUntil(int fd, std::string& out, std::string_view want, Clock::time_point deadline) {
  // The search covers the whole of out, so text split over two reads ("handler en", "tered\n") is
  // still found, and text left by an earlier call counts without reading again.
  while (out.find(want) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout (0) and an interrupted call (-1) both go back to the top, where the deadline
    // decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// One run of the probe, its two output streams captured.
class Probe {
 public:
  Probe(std::uint16_t port, std::chrono::milliseconds grace, std::chrono::milliseconds wait,
        const std::string& mode) {
    int out[2];
    int err[2];
    // O_CLOEXEC keeps the original pipe ends out of the probe. The copies that adddup2 makes on
    // its standard output and error do not inherit the flag and stay open.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    const std::vector<std::string> args = {OVRIN_SHUTDOWN_PROBE, std::to_string(port),
                                           std::to_string(grace.count()),
                                           std::to_string(wait.count()),
                                           mode};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay alive and unchanged until
    // posix_spawn returns.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, OVRIN_SHUTDOWN_PROBE, &actions, nullptr, argv.data(), environ), 0);
    // The probe holds its own copies of the write ends by now. The parent has to close its two, or
    // its reads would never reach end of file after the probe exits, which is what WaitExit waits
    // for.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe() {
    // A probe not yet reaped is killed and waited for, so a failed assertion leaves no process
    // behind. Once status_ is set the pid is no longer ours and must not be signalled.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_fd_);
    ::close(err_fd_);
  }

  [[nodiscard]] pid_t Pid() const { return pid_; }

  // The added newline makes the match cover the end of the line. Notes read on the way stay in
  // notes_ for later calls.
  bool WaitNote(std::string_view note, Clock::duration limit) {
    return ReadUntil(err_fd_, notes_, std::string(note) + "\n", Clock::now() + limit);
  }

  // Waits for the process to end; its wait status, or nullopt past the limit.
  std::optional<int> WaitExit(Clock::duration limit) {
    // Its log pipe reaches its end when it exits: wait on that, not on a clock.
    const auto deadline = Clock::now() + limit;
    while (!status_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n > 0) {
        // Log text that arrives during the wait is kept for Log(). Reading it also keeps the probe
        // from blocking on a full pipe.
        log_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // Only end of file (n == 0) goes on to waitpid; a failed read is tried again until the
      // limit.
      if (n < 0) continue;
      int st = 0;
      if (::waitpid(pid_, &st, 0) == pid_) status_ = st;  // exiting: reaped at once
    }
    return status_;
  }

  // Everything both streams held, once the process has ended.
  const std::string& Log() {
    // The log text holds no NUL byte, so this search never matches and simply collects everything
    // up to end of file, or for 5 s at most.
    ReadUntil(out_fd_, log_, std::string(1, '\0'), Clock::now() + 5s);
    return log_;
  }
  const std::string& Notes() {
    ReadUntil(err_fd_, notes_, std::string(1, '\0'), Clock::now() + 5s);
    return notes_;
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<int> status_;
  std::string log_;
  std::string notes_;
};

// The messages of the JSON log lines, in order.
std::vector<std::string> Messages(const std::string& log) {
  std::vector<std::string> msgs;
  for (std::size_t at = 0; (at = log.find("\"msg\":\"", at)) != std::string::npos;) {
    // Skips the 7 characters of "msg":" so that at stands on the first character of the message;
    // the next quote ends it.
    at += 7;
    msgs.push_back(log.substr(at, log.find('"', at) - at));
  }
  return msgs;
}

// A plain GET on a new connection; the status, or 0 when there was none.
int Get(std::uint16_t port, const std::string& path) {
  const int fd = Connect(port);
  if (fd < 0) return 0;
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string reply;
  ReadUntil(fd, reply, "\r\n", Clock::now() + 10s);
  ::close(fd);
  // In "HTTP/1.1 200 OK" the status starts after the 9 characters "HTTP/1.1 ", so substr(9, 3)
  // gives "200". A reply of 12 characters or fewer counts as none.
  return reply.size() > 12 ? std::stoi(reply.substr(9, 3)) : 0;
}

// Each case starts a probe, gets one request stuck in its handler, sends SIGTERM and then checks
// exit status, timing, log and notes. The deaf handler sleeps for 600 s but WaitExit allows 60 s,
// so a process that waited for that handler would fail the test.
TEST(ProcessShutdown, AHandlerDeafToItsContextDoesNotHoldUpTheExit) {
  struct Case {
    const char* name;
    std::string mode;
    bool returns;  // before the process ends
  };
  const Case cases[] = {
      // Sleeps through the grace period and the wait after it: left behind.
      {"deaf", "deaf:600000", false},
      // Returns soon after its context ends, during the wait after the
      // grace period: the process ends the ordinary way, destroying
      // everything after the handler.
      {"slow", "slow:100", true},
  };
  const auto grace = 1000ms;
  const auto wait = 3000ms;
  for (const auto& c : cases) {
    const std::uint16_t port = FreePort();
    Probe probe(port, grace, wait, c.mode);
    // Until the gate passes requests on to the probe's handler, /ready does not answer 200, and a
    // /stuck request sent earlier would not reach the handler.
    const auto limit = Clock::now() + 60s;
    while (Get(port, "/ready") != 200 && Clock::now() < limit) std::this_thread::sleep_for(20ms);
    const int client = Connect(port);
    ASSERT_GE(client, 0) << c.name;
    const std::string req = "GET /stuck HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_EQ(::write(client, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    // The signal must come after this note: with no request in progress the shutdown would not run
    // into its deadline.
    ASSERT_TRUE(probe.WaitNote("handler entered", 30s)) << c.name;

    const auto signalled = Clock::now();
    ASSERT_EQ(::kill(probe.Pid(), SIGTERM), 0);
    const auto status = probe.WaitExit(60s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
    ::close(client);
    ASSERT_TRUE(status) << c.name << ": still running " << took.count() << " ms after SIGTERM";
    std::printf("%s: SIGTERM to exit %lld ms\n", c.name, static_cast<long long>(took.count()));
    EXPECT_TRUE(WIFEXITED(*status)) << c.name << ": " << probe.Notes();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << c.name;
    // The handler outlasts the grace period in both modes, so a faster exit would mean that the
    // period was cut short.
    EXPECT_GE(took, grace) << c.name;

    const std::string log = probe.Log();
    EXPECT_EQ(Messages(log), (std::vector<std::string>{"starting ovrin server",
                                                       "received signal, shutting down",
                                                       "shutdown error", "server stopped"}))
        << c.name << ": " << log;
    EXPECT_NE(log.find(R"("msg":"shutdown error","err":"context deadline exceeded")"), std::string::npos)
        << c.name;
    const std::string notes = probe.Notes();
    const auto pool = notes.find("close pool\n");
    const auto database = notes.find("close database\n");
    EXPECT_NE(pool, std::string::npos) << c.name << ": " << notes;
    EXPECT_NE(database, std::string::npos) << c.name << ": " << notes;
    // Offsets in the notes give the order of writing: the pool has to close before the database.
    EXPECT_LT(pool, database) << c.name;
    EXPECT_EQ(notes.find("handler returned\n") != std::string::npos, c.returns) << c.name << ": " << notes;
  }
}

}  // namespace

namespace {

// With 4096 files, taking off kReservedFiles (1024) leaves 3072. With 1024 nothing would be left,
// yet 512 is expected, and 0 files still gives 1. The largest 64-bit count checks that a huge
// limit leaves the request as it is.
TEST(ConnectionLimit, FitsTheOpenFileLimitWithRoomForEverythingElse) {
  struct Case {
    std::size_t requested;
    std::uint64_t open_files;
    std::size_t want;
  };
  const Case cases[] = {
      {10000, 20000, 10000},  {10000, 4096, 3072},       {10000, 1024, 512},
      {50, 1ULL << 20, 50},   {10, 0, 1},                {10000, ~std::uint64_t{0}, 10000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ovrin::server::ConnectionLimitForFiles(c.requested, c.open_files), c.want)
        << c.requested << " with " << c.open_files << " files";
  }
}

}  // namespace
