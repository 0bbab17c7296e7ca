#pragma once
// Tasks: units of work that run beside the one that started them. Each is a thread whose
// escaping exception is a fatal error. A pipeline is one walker task that fills a queue,
// worker tasks that drain it into another, and the task that started them, which receives
// what the workers give until the last of them has ended.

#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "tasks/queue.h"
#include "tasks/wait_group.h"

// Starts `body` in a thread of its own and returns at once, without waiting for it: it runs
// until it ends by itself. An exception escaping `body` ends the program through handlePanic
// (status 100). A thread that cannot be started is a fatal error "Cannot start a task: " +
// the reason.
void startTask(std::function<void()> body);

// The same, for a task that is waited for: it is added to `tasks`, to be joined.
void launch(std::vector<std::thread>& tasks, std::function<void()> body);

// Starts `count` tasks running `body`, each counted in `running` until its body returns.
// `body` keeps alive what holds `running`.
void launchCounted(std::vector<std::thread>& tasks, int count, WaitGroup& running,
                   const std::function<void()>& body);

// Closes `queue` once every task counted in `counter` has ended.
template <typename T>
void chanCloser(WaitGroup& counter, BoundedQueue<T>& queue) {
  counter.wait();
  queue.close();
}

// Runs a pipeline over `shared`, which holds its `results` queue and the count of its
// `workers`: `count` tasks run `worker`, one runs `walker`, a closer closes `results` once
// every worker has ended, and the calling task gives each result to `onResult` until then.
// Returns once every task has ended. Every task holds `shared` (the worker and the walker
// capture it), so that tasks left running after an exception from `onResult`, which passes
// on to the caller, never touch freed memory; the process ends soon after in that case.
template <typename Shared, typename OnResult>
void runPipeline(const std::shared_ptr<Shared>& shared, int count,
                 const std::function<void()>& worker, std::function<void()> walker,
                 const OnResult& onResult) {
  std::vector<std::thread> tasks;
  try {
    launchCounted(tasks, count, shared->workers, worker);
    launch(tasks, [shared] { chanCloser(shared->workers, shared->results); });
    launch(tasks, std::move(walker));
    while (auto result = shared->results.pop()) onResult(*result);
  } catch (...) {
    for (std::thread& t : tasks) t.detach();
    throw;
  }
  for (std::thread& t : tasks) t.join();
}
