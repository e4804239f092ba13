#include "bridge/ThreadTiming.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace bridge {

namespace {

// The kernel's struct sched_attr (include/uapi/linux/sched/types.h); glibc before 2.41
// has neither the type nor a wrapper.
struct SchedAttr {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime;  // SCHED_OTHER: the slice asked for, in ns (0: the default)
    uint64_t deadline;
    uint64_t period;
};

}  // namespace

bool askForSlice(std::chrono::microseconds slice) noexcept {
    if (::sched_getscheduler(0) != SCHED_OTHER) {
        return false;  // the owner chose a policy of its own: leave it
    }
    SchedAttr attr{};
    attr.size = sizeof attr;
    attr.policy = SCHED_OTHER;
    // The thread's own nice value (per thread on Linux): kept as it is.
    attr.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    attr.runtime = static_cast<uint64_t>(slice.count()) * 1000U;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the system call's own interface
    return ::syscall(SYS_sched_setattr, 0, &attr, 0U) == 0;
}

}  // namespace bridge
