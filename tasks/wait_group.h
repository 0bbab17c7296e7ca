#pragma once
// A task counter: counts running tasks; wait() returns once the count is zero.

#include <condition_variable>
#include <mutex>

class WaitGroup {
 public:
  void add(int n = 1) {
    std::scoped_lock guard(mu_);
    count_ += n;
  }
  // The last done() wakes every waiter. Notifying under the lock means a waiter cannot
  // return, and destroy the counter, while done() still uses it.
  void done() {
    std::scoped_lock guard(mu_);
    if (--count_ == 0) zero_.notify_all();
  }
  void wait() {
    std::unique_lock guard(mu_);
    zero_.wait(guard, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int count_ = 0;  // guarded by mu_
};
