// The reconnection rules of one device connection, shared by the bridge's worker loop and
// the plant engine: a connection that ends is torn down and reopened at once, and then
// every 3 s after each failed attempt. A device that accepts the Forward Open and then
// sends nothing (paused, or a PLC in a state that produces nothing) would otherwise get a
// new Forward Open at every time-out without the wait: a connection that ends before its
// first T->O packet counts as a failed attempt.
#pragma once

#include <chrono>
#include <cstdint>

namespace bridge {

// The 3 s after a failed attempt, and the number its warning names.
inline constexpr std::chrono::seconds kRetryWait{3};
inline constexpr int kRetrySeconds = 3;

class Reconnection {
public:
    enum class Outage {
        // The attempt's connection ended without a packet: "Reconnect attempt N failed,
        // retrying in 3s...", the wait, then attempt N + 1.
        attemptFailed,
        // "EIP connection lost, attempting reconnection...", attempt 1 at once.
        lost,
        // The same line, but the connection start() opened never carried a packet: the
        // wait first.
        lostSilent,
    };

    // A connection was opened (by start, or by an attempt); `received` is the device's
    // packet count now.
    void opened(uint64_t received) noexcept { receivedAtOpen_ = received; }
    // The open connection ended with the device's packet count at `received`.
    Outage ended(uint64_t received) noexcept {
        const bool deliveredNothing = received == receivedAtOpen_;
        if (deliveredNothing && attempt_ > 0) {
            return Outage::attemptFailed;
        }
        attempt_ = 0;
        return deliveredNothing ? Outage::lostSilent : Outage::lost;
    }
    // The number of the attempt that starts now (1 for the first of an outage).
    int beginAttempt() noexcept { return ++attempt_; }
    [[nodiscard]] int attempt() const noexcept { return attempt_; }
    // Forgets the outage (a stopped device starts from scratch).
    void reset(uint64_t received) noexcept {
        attempt_ = 0;
        receivedAtOpen_ = received;
    }

private:
    int attempt_ = 0;
    uint64_t receivedAtOpen_ = 0;
};

}  // namespace bridge
