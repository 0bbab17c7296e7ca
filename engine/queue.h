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

  // Waits while the queue is full. REQUIRES: the queue is not closed.
  void push(T item) {
    std::unique_lock guard(mu_);
    notFull_.wait(guard, [this] { return items_.size() < capacity_; });
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
  }

  // Waits for an item; gives none once the queue is closed and empty.
  std::optional<T> pop() {
    std::unique_lock guard(mu_);
    notEmpty_.wait(guard, [this] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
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
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};
