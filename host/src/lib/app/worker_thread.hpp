#pragma once
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

namespace kelvarin::app {

// The thread could not be created; what() carries the system's error.
class ThreadCreateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs `task` on a new thread with the given stack size and name and waits for
// it. Exceptions thrown by the task are re-thrown here.
void run_on_worker(std::size_t stack_size, const std::string& name, const std::function<void()>& task);

}  // namespace kelvarin::app
