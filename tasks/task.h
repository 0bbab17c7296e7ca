#pragma once
// Tasks: units of work that run beside the interpreter until they end by themselves.

#include <functional>

// Starts `body` in a thread of its own and returns at once, without waiting for it. An
// exception escaping `body` ends the program through handlePanic (status 100). A thread
// that cannot be started is a fatal error "Cannot start a task: " + the reason.
void startTask(std::function<void()> body);
