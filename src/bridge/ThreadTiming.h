// How the device-side threads ask the kernel's scheduler to treat them.
#pragma once

#include <chrono>

namespace bridge {

// The scheduler slice a servicing thread asks for when its connection's time-out is short:
// woken by a T->O packet (or its O->T due time) onto a CPU where another thread runs, it
// then gets the CPU at once instead of waiting for that thread's slice to end (3 ms and
// more on a machine with 8 or more CPUs), which a device watchdog of a few milliseconds
// does not survive. Its share of the CPU is not changed (the weight stays that of its
// nice value), but each such wake-up interrupts whatever runs there: 32 bridges at 1 kHz
// cost 7% more CPU with it, so connections with a longer time-out keep the default.
inline constexpr std::chrono::microseconds kSchedulerSlice{100};
inline constexpr std::chrono::milliseconds kShortTimeout{20};

// Whether a connection with this time-out (RPI x (4 << multiplier)) asks for the slice.
constexpr bool wantsShortSlice(std::chrono::microseconds timeout) noexcept {
    return timeout < kShortTimeout;
}

// Asks for `slice` as the calling thread's scheduler slice (sched_setattr's sched_runtime
// for SCHED_OTHER; Linux 6.12 and later honour it, earlier ones ignore it). Keeps the
// thread's policy and nice value. False when the kernel refused; nothing else changes.
bool askForSlice(std::chrono::microseconds slice) noexcept;

}  // namespace bridge
