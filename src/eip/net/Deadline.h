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

// The first instant at or after `earliest` that is a whole multiple of `period` on the
// steady clock (`earliest` itself for a period of zero). Threads that end their waits on
// such instants wake together: the kernel serves them with one timer expiry per CPU
// instead of one each, which is most of what an idle wake-up costs.
inline Clock::time_point nextMultipleOf(Clock::duration period,
                                        Clock::time_point earliest) noexcept {
    if (period <= Clock::duration::zero()) {
        return earliest;
    }
    const Clock::duration since = earliest.time_since_epoch();
    Clock::duration rest = since % period;
    if (rest < Clock::duration::zero()) {
        rest += period;
    }
    return rest == Clock::duration::zero() ? earliest : earliest + (period - rest);
}

// Waits on `fds` for at most `timeout` (never busy: a zero timeout only polls).
// Returns the number of ready descriptors, 0 on time-out or interruption by a signal,
// -1 on another error (errno set).
int pollFor(pollfd* fds, nfds_t count, Clock::duration timeout) noexcept;

}  // namespace eipScanner::net
