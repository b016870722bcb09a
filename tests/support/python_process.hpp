#pragma once

// A Python helper script as a child process of a C++ test. Its standard
// input is a pipe the test holds: the script is told to stop by seeing it
// close, which also happens when the test process dies. The first line the
// script prints tells the test where it can be reached.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace ovrin::testing {

class PythonProcess {
 public:
  PythonProcess() = default;
  ~PythonProcess() { Stop(); }
  PythonProcess(const PythonProcess&) = delete;
  PythonProcess& operator=(const PythonProcess&) = delete;

  // Starts /usr/bin/python3 with args (the script first) and returns the
  // first line it prints, without its newline; empty, with a test failure
  // recorded, when it could not be started or printed none in time.
  std::string Start(const std::vector<std::string>& args, std::chrono::seconds first_line_timeout) {
    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << errno;
      return {};
    }
    std::vector<std::string> all = {"/usr/bin/python3"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << (args.empty() ? "python3" : args.front()) << ": " << rc;
      return {};
    }
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + first_line_timeout;
    while (line.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::array<char, 512> buf{};
      const ssize_t n = ::read(out[0], buf.data(), buf.size());
      if (n <= 0) break;
      line.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (const auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
    return line;
  }

  // Closes the script's input and waits for it to end; with terminate, it is
  // also sent SIGTERM rather than left to notice the closed input.
  void Stop(bool terminate = false) {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      if (terminate) ::kill(pid_, SIGTERM);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

  [[nodiscard]] bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace ovrin::testing
