// The timer structure: entries come out in time order, each id at most once, and moving
// or cancelling an entry keeps the order of the rest.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "net/TimerHeap.h"

namespace {

using eipScanner::net::Clock;
using eipScanner::net::TimerHeap;
using std::chrono::microseconds;

Clock::time_point at(long long us) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(microseconds(us)));
}

std::vector<TimerHeap::Id> drain(TimerHeap& heap, Clock::time_point now) {
    std::vector<TimerHeap::Id> ids;
    while (auto id = heap.popDue(now)) {
        ids.push_back(*id);
    }
    return ids;
}

TEST(TimerHeap, EntriesComeOutInTimeOrderAndOnlyWhenDue) {
    TimerHeap heap;
    EXPECT_EQ(heap.earliest(), Clock::time_point::max());
    heap.schedule(3, at(300));
    heap.schedule(1, at(100));
    heap.schedule(7, at(700));
    heap.schedule(2, at(200));
    EXPECT_EQ(heap.earliest(), at(100));
    EXPECT_EQ(drain(heap, at(250)), (std::vector<TimerHeap::Id>{1, 2}));
    EXPECT_EQ(heap.size(), 2U);
    EXPECT_FALSE(heap.popDue(at(299)));
    EXPECT_EQ(drain(heap, at(1000)), (std::vector<TimerHeap::Id>{3, 7}));
    EXPECT_TRUE(heap.empty());
}

TEST(TimerHeap, SchedulingAnIdAgainMovesItsOneEntry) {
    TimerHeap heap;
    heap.schedule(1, at(100));
    heap.schedule(2, at(200));
    heap.schedule(3, at(300));
    heap.schedule(1, at(400));  // later
    heap.schedule(3, at(50));   // earlier
    EXPECT_EQ(heap.size(), 3U);
    EXPECT_EQ(heap.when(1), at(400));
    EXPECT_EQ(drain(heap, at(1000)), (std::vector<TimerHeap::Id>{3, 2, 1}));
}

TEST(TimerHeap, CancelRemovesTheEntryAndNothingElse) {
    TimerHeap heap;
    for (TimerHeap::Id id = 0; id < 6; ++id) {
        heap.schedule(id, at(100 * (6 - id)));
    }
    heap.cancel(2);
    heap.cancel(5);   // the earliest
    heap.cancel(5);   // twice
    heap.cancel(42);  // never scheduled
    EXPECT_FALSE(heap.scheduled(2));
    EXPECT_TRUE(heap.scheduled(3));
    EXPECT_EQ(drain(heap, at(1000)), (std::vector<TimerHeap::Id>{4, 3, 1, 0}));
}

TEST(TimerHeap, RandomOperationsAgreeWithAnOrderedMap) {
    std::mt19937 random(17);
    TimerHeap heap;
    std::map<TimerHeap::Id, long long> expected;
    for (int step = 0; step < 20000; ++step) {
        const auto id = static_cast<TimerHeap::Id>(random() % 300);
        const long long when = static_cast<long long>(random() % 100000);
        switch (random() % 4) {
            case 0:
            case 1:
                heap.schedule(id, at(when));
                expected[id] = when;
                break;
            case 2:
                heap.cancel(id);
                expected.erase(id);
                break;
            default: {
                // Pop what is due at `when`: the smallest times first, ties in any order.
                while (auto popped = heap.popDue(at(when))) {
                    ASSERT_TRUE(expected.count(*popped));
                    long long smallest = expected.begin()->second;
                    for (const auto& [k, v] : expected) {
                        smallest = std::min(smallest, v);
                    }
                    ASSERT_EQ(expected[*popped], smallest);
                    ASSERT_LE(smallest, when);
                    expected.erase(*popped);
                }
                for (const auto& [k, v] : expected) {
                    ASSERT_GT(v, when);
                }
            }
        }
        ASSERT_EQ(heap.size(), expected.size());
    }
}

}  // namespace
