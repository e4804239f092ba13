// The scheduler slice a servicing thread asks for: set, with the thread's policy and nice
// value kept.
#include "bridge/ThreadTiming.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

namespace {

struct SchedAttr {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime;
    uint64_t deadline;
    uint64_t period;
};

SchedAttr currentAttr() {
    SchedAttr attr{};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
    EXPECT_EQ(::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0U), 0);
    return attr;
}

int ownNice() {
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

}  // namespace

// On a thread of its own: the nice value set here is the thread's (Linux: per thread).
TEST(ThreadTiming, AsksForTheSliceAndKeepsPolicyAndNice) {
    std::thread([] {
        ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 5), 0);
        ASSERT_TRUE(bridge::askForSlice(std::chrono::microseconds(250)));
        const SchedAttr attr = currentAttr();
        EXPECT_EQ(attr.policy, static_cast<uint32_t>(SCHED_OTHER));
        EXPECT_EQ(ownNice(), 5);
        EXPECT_EQ(attr.nice, 5);
        // Kernels before 6.12 take the request and report no slice.
        if (attr.runtime != 0) {
            EXPECT_EQ(attr.runtime, 250'000U);
        }
    }).join();
}

// Only connections whose device watchdog is a few milliseconds ask for the short slice.
TEST(ThreadTiming, OnlyAShortTimeOutAsksForTheSlice) {
    using std::chrono::microseconds;
    struct Case {
        uint32_t rpiUs;
        unsigned multiplier;
        bool wanted;
    };
    const Case cases[] = {
        {10, 7, true},     // 5.12 ms
        {20, 7, true},     // 10.24 ms
        {50, 7, false},    // 25.6 ms
        {1000, 0, true},   // 4 ms
        {1000, 1, true},   // 8 ms
        {1000, 2, true},   // 16 ms
        {1000, 3, false},  // 32 ms
        {1000, 5, false},  // the default multiplier: 128 ms
        {500, 5, false},   // 64 ms
    };
    for (const Case& c : cases) {
        const microseconds timeout(uint64_t{c.rpiUs} * (uint64_t{4} << c.multiplier));
        EXPECT_EQ(bridge::wantsShortSlice(timeout), c.wanted)
            << "RPI " << c.rpiUs << " us, multiplier " << c.multiplier;
    }
}

// A thread its owner put under another policy keeps it.
TEST(ThreadTiming, LeavesAnotherPolicyAlone) {
    std::thread([] {
        sched_param param{};
        ASSERT_EQ(::sched_setscheduler(0, SCHED_BATCH, &param), 0);
        EXPECT_FALSE(bridge::askForSlice(std::chrono::microseconds(250)));
        EXPECT_EQ(::sched_getscheduler(0), SCHED_BATCH);
    }).join();
}
