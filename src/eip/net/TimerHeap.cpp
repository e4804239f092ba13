#include "net/TimerHeap.h"

namespace eipScanner::net {

void TimerHeap::place(size_t index, Entry entry) noexcept {
    position_[entry.id] = index + 1;
    heap_[index] = entry;
}

void TimerHeap::up(size_t index) noexcept {
    const Entry entry = heap_[index];
    while (index > 0) {
        const size_t parent = (index - 1) / 2;
        if (!(entry.at < heap_[parent].at)) {
            break;
        }
        place(index, heap_[parent]);
        index = parent;
    }
    place(index, entry);
}

void TimerHeap::down(size_t index) noexcept {
    const Entry entry = heap_[index];
    const size_t count = heap_.size();
    for (;;) {
        const size_t left = 2 * index + 1;
        if (left >= count) {
            break;
        }
        const size_t right = left + 1;
        const size_t child = right < count && heap_[right].at < heap_[left].at ? right : left;
        if (!(heap_[child].at < entry.at)) {
            break;
        }
        place(index, heap_[child]);
        index = child;
    }
    place(index, entry);
}

void TimerHeap::schedule(Id id, Clock::time_point at) {
    if (id >= position_.size()) {
        position_.resize(static_cast<size_t>(id) + 1, 0);
    }
    if (position_[id] == 0) {
        heap_.push_back(Entry{at, id});
        position_[id] = heap_.size();
        up(heap_.size() - 1);
        return;
    }
    const size_t index = position_[id] - 1;
    const Clock::time_point before = heap_[index].at;
    heap_[index].at = at;
    if (at < before) {
        up(index);
    } else {
        down(index);
    }
}

void TimerHeap::removeAt(size_t index) noexcept {
    position_[heap_[index].id] = 0;
    const Entry last = heap_.back();
    heap_.pop_back();
    if (index == heap_.size()) {
        return;
    }
    place(index, last);
    if (index > 0 && last.at < heap_[(index - 1) / 2].at) {
        up(index);
    } else {
        down(index);
    }
}

void TimerHeap::cancel(Id id) noexcept {
    if (id < position_.size() && position_[id] != 0) {
        removeAt(position_[id] - 1);
    }
}

bool TimerHeap::scheduled(Id id) const noexcept {
    return id < position_.size() && position_[id] != 0;
}

std::optional<Clock::time_point> TimerHeap::when(Id id) const noexcept {
    if (!scheduled(id)) {
        return std::nullopt;
    }
    return heap_[position_[id] - 1].at;
}

Clock::time_point TimerHeap::earliest() const noexcept {
    return heap_.empty() ? Clock::time_point::max() : heap_.front().at;
}

std::optional<TimerHeap::Id> TimerHeap::popDue(Clock::time_point now) {
    if (heap_.empty() || now < heap_.front().at) {
        return std::nullopt;
    }
    const Id id = heap_.front().id;
    removeAt(0);
    return id;
}

}  // namespace eipScanner::net
