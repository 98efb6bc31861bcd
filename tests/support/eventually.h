#pragma once
// Waiting in a test for what another thread or process brings about: bounded by a
// deadline, looked at again every few milliseconds, and looked at once more at the end
// so that a slow last step still counts.
#include <chrono>
#include <thread>

namespace talv_test {

template <typename Pred>
bool eventually(Pred pred, int timeout_ms, int every_ms = 5) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
    }
    return pred();
}

}  // namespace talv_test
