// Waiting in a test for what another thread or process does: the condition, polled every
// `step`, until it holds (true) or `bound` has passed (false).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::steady_clock::duration bound,
                       std::chrono::steady_clock::duration step) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace testsupport
