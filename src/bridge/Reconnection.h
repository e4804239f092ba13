// The reconnection rules of one device connection, shared by the bridge's worker loop and
// the plant engine: a connection that ends is torn down and reopened at once, and then
// every 3 s after each failed attempt. A reconnection ends when its connection has carried
// data for 3 s: a device that accepts the Forward Open and then sends nothing (paused, or
// a PLC in a state that produces nothing), or that falls silent a moment after each
// Forward Open (flapping), would otherwise get a new Forward Open at every time-out,
// without the wait. Such a connection counts as a failed attempt, so a device never gets
// more than one Forward Open per 3 s, however soon its connections end.
#pragma once

#include <chrono>
#include <cstdint>

namespace bridge {

// The 3 s after a failed attempt, and the number its warning names.
inline constexpr std::chrono::seconds kRetryWait{3};
inline constexpr int kRetrySeconds = 3;
// A connection that ends sooner than this after its Forward Open counts as a failed
// attempt, followed by the wait.
inline constexpr std::chrono::seconds kShortestGoodConnection{kRetrySeconds};

class Reconnection {
public:
    using Clock = std::chrono::steady_clock;

    enum class Outage {
        // The attempt's connection ended without a packet, or soon: "Reconnect attempt N
        // failed, retrying in 3s...", the wait, then attempt N + 1.
        attemptFailed,
        // "EIP connection lost, attempting reconnection...", attempt 1 at once.
        lost,
        // The same line, but the connection start() opened failed the same way: the
        // wait first.
        lostSoon,
    };

    // A connection was opened (by start, or by an attempt) at `now`; `received` is the
    // device's packet count then.
    void opened(uint64_t received, Clock::time_point now) noexcept {
        receivedAtOpen_ = received;
        openedAt_ = now;
    }
    // The open connection ended at `now` with the device's packet count at `received`.
    Outage ended(uint64_t received, Clock::time_point now) noexcept {
        const bool failed =
            received == receivedAtOpen_ || now - openedAt_ < kShortestGoodConnection;
        if (failed && attempt_ > 0) {
            return Outage::attemptFailed;
        }
        attempt_ = 0;
        return failed ? Outage::lostSoon : Outage::lost;
    }
    // The number of the attempt that starts now (1 for the first of an outage).
    int beginAttempt() noexcept { return ++attempt_; }
    [[nodiscard]] int attempt() const noexcept { return attempt_; }
    // Forgets the outage (a stopped device starts from scratch).
    void reset() noexcept { attempt_ = 0; }

private:
    int attempt_ = 0;
    uint64_t receivedAtOpen_ = 0;
    Clock::time_point openedAt_{};
};

}  // namespace bridge
