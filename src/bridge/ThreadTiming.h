// How the device-side threads ask the kernel's scheduler to treat them.
#pragma once

#include <chrono>

namespace bridge {

// The scheduler slice the servicing threads ask for: short, so that a servicing thread woken by a
// T->O packet (or its O->T due time) onto a CPU where another thread runs gets the CPU at
// once instead of waiting for that thread's slice to end (3 ms and more on a machine
// with 8 or more CPUs). It runs in short bursts anyway; its share of the CPU is not
// changed (the weight stays that of its nice value).
inline constexpr std::chrono::microseconds kSchedulerSlice{100};

// Asks for `slice` as the calling thread's scheduler slice (sched_setattr's sched_runtime
// for SCHED_OTHER; Linux 6.12 and later honour it, earlier ones ignore it). Keeps the
// thread's policy and nice value. False when the kernel refused; nothing else changes.
bool askForSlice(std::chrono::microseconds slice) noexcept;

}  // namespace bridge
