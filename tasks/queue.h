#pragma once
// A bounded first-in first-out hand-over between tasks that can be closed.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Waits while the queue holds `capacity` items. REQUIRES: the queue is not closed.
  void push(T item) {
    std::unique_lock guard(mu_);
    if (items_.size() >= capacity_) {
      ++waitingPushers_;
      notFull_.wait(guard, [this] { return items_.size() < capacity_; });
      --waitingPushers_;
    }
    items_.push_back(std::move(item));
    if (waitingPoppers_ > 0) notEmpty_.notify_one();
  }

  // Waits for an item; gives none once the queue is closed and empty.
  std::optional<T> pop() {
    std::unique_lock guard(mu_);
    if (items_.empty() && !closed_) {
      ++waitingPoppers_;
      notEmpty_.wait(guard, [this] { return !items_.empty() || closed_; });
      --waitingPoppers_;
    }
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    // Waiting pushers are woken once the queue is half empty rather than at every pop, so
    // a fast producer does not wake and sleep again for each item.
    if (waitingPushers_ > 0 && items_.size() <= capacity_ / 2) notFull_.notify_all();
    return item;
  }

  // No more pushes; waiting pops return once the queue is drained.
  void close() {
    std::scoped_lock guard(mu_);
    closed_ = true;
    notEmpty_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_;       // guarded by mu_
  bool closed_ = false;       // guarded by mu_
  int waitingPushers_ = 0;    // guarded by mu_
  int waitingPoppers_ = 0;    // guarded by mu_
};
