// One timer structure for many deadlines: an indexed binary min-heap of (time, id), where
// each id (a small integer the caller chose, such as a slot number) has at most one
// entry. Scheduling, moving and cancelling an entry cost O(log n); the earliest is O(1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "net/Deadline.h"

namespace eipScanner::net {

class TimerHeap {
public:
    using Id = uint32_t;

    // Sets the entry of `id` to `at`, adding it or moving it.
    void schedule(Id id, Clock::time_point at);
    // Removes the entry of `id`, if it has one.
    void cancel(Id id) noexcept;
    [[nodiscard]] bool scheduled(Id id) const noexcept;
    [[nodiscard]] std::optional<Clock::time_point> when(Id id) const noexcept;

    [[nodiscard]] bool empty() const noexcept { return heap_.empty(); }
    [[nodiscard]] size_t size() const noexcept { return heap_.size(); }
    // The earliest entry's time; time_point::max() when there is none.
    [[nodiscard]] Clock::time_point earliest() const noexcept;
    // Removes and returns the earliest entry's id if it is due at `now` (its time <= now).
    std::optional<Id> popDue(Clock::time_point now);

private:
    struct Entry {
        Clock::time_point at;
        Id id;
    };

    void place(size_t index, Entry entry) noexcept;
    void up(size_t index) noexcept;
    void down(size_t index) noexcept;
    void removeAt(size_t index) noexcept;

    std::vector<Entry> heap_;
    std::vector<size_t> position_;  // by id: its index in heap_ plus 1; 0 = not scheduled
};

}  // namespace eipScanner::net
