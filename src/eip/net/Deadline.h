// Monotonic deadlines and the conversions poll and ppoll need.
#pragma once

#include <poll.h>
#include <time.h>

#include <chrono>
#include <cstdint>

namespace eipScanner::net {

using Clock = std::chrono::steady_clock;

class Deadline {
public:
    explicit Deadline(Clock::time_point at) noexcept : at_(at) {}
    static Deadline after(Clock::duration timeout) noexcept {
        return Deadline(Clock::now() + timeout);
    }

    [[nodiscard]] Clock::time_point at() const noexcept { return at_; }
    [[nodiscard]] bool passed(Clock::time_point now = Clock::now()) const noexcept {
        return now >= at_;
    }
    [[nodiscard]] Clock::duration remaining(Clock::time_point now = Clock::now()) const noexcept {
        return at_ > now ? at_ - now : Clock::duration::zero();
    }

private:
    Clock::time_point at_;
};

// A non-negative duration as a timespec for ppoll.
inline timespec toTimespec(Clock::duration duration) noexcept {
    if (duration < Clock::duration::zero()) {
        duration = Clock::duration::zero();
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return ts;
}

// Waits on `fds` for at most `timeout` (never busy: a zero timeout only polls).
// Returns the number of ready descriptors, 0 on time-out or interruption by a signal,
// -1 on another error (errno set).
int pollFor(pollfd* fds, nfds_t count, Clock::duration timeout) noexcept;

}  // namespace eipScanner::net
