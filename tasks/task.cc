/*
 * Runs a body on its own detached thread, sending an escaping exception to handlePanic and a
 * failed thread creation to panic.
 */
#include "tasks/task.h"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "console/console.h"

void startTask(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      try {
        body();
      } catch (...) {
        handlePanic();
      }
    }).detach();
  } catch (const std::system_error& e) {
    panic(std::string("Cannot start a task: ") + e.what());
  }
}
