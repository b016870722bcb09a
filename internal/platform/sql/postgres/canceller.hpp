#pragma once

#include <libpq-fe.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace ovrin::sql::postgres {

// Sends cancel requests on a thread of its own. PQcancel opens a second
// connection to the server and blocks until the server has taken the
// request: on a server that stopped answering that can take as long as the
// kernel's connect time-out, which must stall neither the caller whose
// statement is being abandoned (it returns at once) nor the thread that
// ended the context (the process-wide deadline timer, or a request handler).
class Canceller {
 public:
  Canceller() = default;
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;
  // Drops requests not yet sent and waits for the one being sent.
  ~Canceller();

  // Queues a cancel request for the statement running on the session that
  // cancel was made for. Safe from any thread.
  void Request(std::shared_ptr<PGcancel> cancel);

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<PGcancel>> queue_;
  bool stopping_ = false;
  std::thread thread_;  // started with the first request
};

}  // namespace ovrin::sql::postgres
