// Readiness of many descriptors for one thread (epoll), and a wake-up that any other
// thread can give it (eventfd): what a thread servicing many connections waits on.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "net/Deadline.h"
#include "net/Fd.h"

namespace eipScanner::net {

class Epoll {
public:
    // Events handed back by one wait; more ready descriptors wait for the next one.
    static constexpr size_t kMaxEvents = 256;

    // Throws std::runtime_error when the system gives no epoll instance.
    Epoll();

    // Watches `fd` for `events` (EPOLLIN, EPOLLOUT, EPOLLRDHUP, level-triggered), reported
    // with `token`. Throws std::runtime_error on failure.
    void add(int fd, uint32_t events, uint64_t token);
    void modify(int fd, uint32_t events, uint64_t token);
    // Stops watching `fd` (before it is closed); a descriptor not watched is ignored.
    void remove(int fd) noexcept;

    // Waits at most `timeout` (to the microsecond; zero or less only looks) for readiness
    // or a signal. Returns the ready descriptors; empty after a time-out or a signal.
    // Throws std::runtime_error on another error.
    std::span<const epoll_event> wait(Clock::duration timeout);

private:
    Fd fd_;
    std::array<epoll_event, kMaxEvents> events_{};
};

// Wakes a thread waiting in Epoll::wait from any thread: its fd() is watched for EPOLLIN.
class Waker {
public:
    Waker();  // throws std::runtime_error
    [[nodiscard]] int fd() const noexcept { return fd_.get(); }
    // Any thread; several wakes before clear() count as one.
    void wake() noexcept;
    // The woken thread, before it looks at what it was woken for.
    void clear() noexcept;

private:
    Fd fd_;
};

}  // namespace eipScanner::net
