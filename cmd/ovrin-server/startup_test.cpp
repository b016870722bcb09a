/*
 * Checks what the start-up task leaves in the gate and in the log for a failing, a succeeding, a
 * stopped and a missing assembler. Each test runs a task against its own gate, waits for its
 * thread to end, and then asks the gate for a reply directly, without a socket. The log goes
 * through a pipe that the fixture owns.
 */
#include "cmd/ovrin-server/startup.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>

namespace ovrin::server {
namespace {

using namespace std::chrono_literals;

class StartupTaskTest : public ::testing::Test {
 protected:
  StartupTaskTest() { EXPECT_EQ(::pipe(log_fds_.data()), 0); }
  ~StartupTaskTest() override {
    ::close(log_fds_[0]);
    ::close(log_fds_[1]);
  }
  log::Logger Logger() { return log::Logger(std::make_shared<log::JSONHandler>(log_fds_[1], log::Level::kInfo)); }
  // Closing the write end lets the read loop reach end of file instead of blocking. Call it after
  // the task has ended, since the pipe takes no more log lines; /dev/null takes its place so that
  // the destructor still has a descriptor to close.
  std::string LoggedSoFar() {
    ::close(log_fds_[1]);
    log_fds_[1] = ::open("/dev/null", O_WRONLY);
    std::string out;
    std::array<char, 4096> buf{};
    for (ssize_t n; (n = ::read(log_fds_[0], buf.data(), buf.size())) > 0;) out.append(buf.data(), static_cast<std::size_t>(n));
    return out;
  }
  static int Status(BootstrapGate& gate, std::string* body = nullptr) {
    http::Request r;
    r.path = "/healthz";
    http::ResponseWriter w;
    gate.ServeHTTP(w, r);
    if (body != nullptr) *body = w.BodyView();
    return w.Status();
  }

  std::array<int, 2> log_fds_{};
};

TEST_F(StartupTaskTest, FailureSetsTheGateErrorAndIsLogged) {
  BootstrapGate gate;
  {
    StartupTask task(gate, Logger(), [](const ctx::Context&) -> errors::Result<AssembledService> {
      return errors::Fail(errors::Wrap("open database after retries", errors::Error("refused")));
    });
    // Without this the destructor's Stop could cancel the context first, and Run would then drop
    // the error as part of a stop.
    task.Wait();
  }
  std::string body;
  EXPECT_EQ(Status(gate, &body), 503);
  EXPECT_EQ(body, R"({"status":"error","error":"open database after retries: refused"})");
  const std::string logged = LoggedSoFar();
  EXPECT_NE(logged.find(R"("level":"ERROR","msg":"service bootstrap failed","err":"open database after retries: refused")"),
            std::string::npos)
      << logged;
}

TEST_F(StartupTaskTest, SuccessPublishesRouterAndHooks) {
  BootstrapGate gate;
  std::atomic<bool> closed{false};
  {
    StartupTask task(gate, Logger(), [&](const ctx::Context&) -> errors::Result<AssembledService> {
      AssembledService s;
      s.router = http::MakeHandler([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); });
      s.hooks.close_database = [&] { closed = true; };
      return s;
    });
    task.Wait();
  }
  EXPECT_EQ(Status(gate), 200);
  // Calling the hook through the gate shows that it is the one the assembler supplied.
  gate.Hooks().close_database();
  EXPECT_TRUE(closed);
}

TEST_F(StartupTaskTest, StopMakesAWaitingAssemblyGiveUpQuietly) {
  BootstrapGate gate;
  // Set from inside the assembler, so that Stop is called only once the assembly is running.
  std::atomic<bool> waiting{false};
  StartupTask task(gate, Logger(), [&](const ctx::Context& ctx) -> errors::Result<AssembledService> {
    waiting = true;
    ctx.Wait();  // stands in for the database retry loop
    return errors::Fail(*ctx.Err());
  });
  while (!waiting) std::this_thread::yield();
  task.Stop();
  std::string body;
  EXPECT_EQ(Status(gate, &body), 503);
  EXPECT_EQ(body, R"({"status":"starting"})") << "a stop is not a start-up failure";
  EXPECT_EQ(LoggedSoFar(), "");
}

TEST_F(StartupTaskTest, WithoutAssemblerTheGateStaysLoading) {
  BootstrapGate gate;
  {
    // nullptr makes an empty Assembler, which Run tests for before calling it.
    StartupTask task(gate, Logger(), nullptr);
    task.Wait();
  }
  std::string body;
  EXPECT_EQ(Status(gate, &body), 503);
  EXPECT_EQ(body, R"({"status":"starting"})");
}

}  // namespace
}  // namespace ovrin::server
