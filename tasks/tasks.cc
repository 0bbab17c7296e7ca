/*
 * Starts threads that share one failure rule: startThread wraps the body so an escaping exception
 * goes to handlePanic, and a failed creation goes to panic. startTask detaches the thread, launch
 * stores it in the caller's vector to be joined, and launchCounted counts each task in a WaitGroup
 * before launching it.
 */
#include "tasks/tasks.h"

#include <string>
#include <system_error>
#include <utility>

#include "console/console.h"

namespace {

// A thread running `body`, whose escaping exception ends the program.
std::thread startThread(std::function<void()> body) {
  try {
    return std::thread([body = std::move(body)] {
      try {
        body();
      } catch (...) {
        handlePanic();
      }
    });
  } catch (const std::system_error& e) {
    panic(std::string("Cannot start a task: ") + e.what());
  }
}

}  // namespace

void startTask(std::function<void()> body) { startThread(std::move(body)).detach(); }

void launch(std::vector<std::thread>& tasks, std::function<void()> body) {
  std::thread task = startThread(std::move(body));
  try {
    tasks.push_back(std::move(task));
  } catch (...) {
    // The thread is detached before rethrowing, because a joinable std::thread destroyed at scope
    // exit calls std::terminate.
    task.detach();
    throw;
  }
}

void launchCounted(std::vector<std::thread>& tasks, int count, WaitGroup& running,
                   const std::function<void()>& body) {
  for (int i = 0; i < count; ++i) {
    running.add();
    try {
      launch(tasks, [body, &running] {
        body();
        running.done();
      });
    } catch (...) {
      // The task never started, so its count is taken back; otherwise a wait on running would
      // never return.
      running.done();
      throw;
    }
  }
}
