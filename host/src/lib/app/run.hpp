#pragma once
#include <memory>

#include "app/backend.hpp"

namespace kelvarin::app {

inline constexpr int kExitFatal = 101;

// The start-up routine: registers the services, builds the context on a
// worker, builds the application and runs the loop. Returns the exit status
// (0 after the window closed, 101 after a fatal start-up failure, reported on
// standard error).
int run(Backend& backend);

}  // namespace kelvarin::app
