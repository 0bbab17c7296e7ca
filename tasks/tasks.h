#pragma once
// Starting the tasks of a pipeline: each is a thread whose escaping exception is a fatal
// error, and a queue is closed once the tasks that fill it have ended.

#include <functional>
#include <thread>
#include <vector>

#include "tasks/queue.h"
#include "tasks/wait_group.h"

// Starts `body` in a new task and adds it to `tasks`. An exception escaping `body` is a
// fatal error. Fatal error if the system cannot start the task.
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
