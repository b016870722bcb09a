#pragma once

// A reader/writer lock under which a waiting writer holds back new readers.
// std::shared_mutex (a glibc rwlock) lets readers in while a writer waits,
// so steady searches would keep a write waiting for as long as they come.
// Writers pass a turnstile that readers pass too: while a writer holds it,
// new readers wait there, the ones inside finish, and the writer goes in.

#include <mutex>
#include <shared_mutex>

namespace ovrin::vectors {

class WriterFirstMutex {
 public:
  void lock() {
    turnstile_.lock();
    inner_.lock();
  }
  void unlock() {
    inner_.unlock();
    turnstile_.unlock();
  }
  void lock_shared() {
    turnstile_.lock();
    turnstile_.unlock();
    inner_.lock_shared();
  }
  void unlock_shared() { inner_.unlock_shared(); }

 private:
  std::mutex turnstile_;
  std::shared_mutex inner_;
};

}  // namespace ovrin::vectors
