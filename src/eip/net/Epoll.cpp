#include "net/Epoll.h"

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>

#include "net/SystemError.h"

namespace eipScanner::net {

namespace {

// epoll_pwait2 (Linux 5.11) takes a timespec: an O->T send 300 us away is waited for
// 300 us, not a whole millisecond. It is called through syscall() because glibc has it
// only from 2.35 on, and the module's wheel runs on 2.34. Kernels without it (ENOSYS)
// get epoll_wait with the time-out rounded up to whole milliseconds.
std::atomic<bool> gHavePwait2{true};

int waitOnce(int epfd, epoll_event* events, int count, Clock::duration timeout) noexcept {
#ifdef SYS_epoll_pwait2
    if (gHavePwait2.load(std::memory_order_relaxed)) {
        const timespec ts = toTimespec(timeout);
        const long ready = ::syscall(SYS_epoll_pwait2, epfd, events, count, &ts, nullptr, 0);
        if (ready >= 0 || errno != ENOSYS) {
            return static_cast<int>(ready);
        }
        gHavePwait2.store(false, std::memory_order_relaxed);
    }
#endif
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    const int ms = us <= 0 ? 0 : static_cast<int>(std::min<long long>((us + 999) / 1000, 1 << 30));
    return ::epoll_wait(epfd, events, count, ms);
}

}  // namespace

Epoll::Epoll() : fd_(Fd::socket(::epoll_create1(EPOLL_CLOEXEC))) {
    if (!fd_.valid()) {
        throw std::runtime_error("cannot create an epoll instance: " + systemErrorText(errno));
    }
}

void Epoll::add(int fd, uint32_t events, uint64_t token) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = token;
    if (::epoll_ctl(fd_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        throw std::runtime_error("cannot watch a socket: " + systemErrorText(errno));
    }
}

void Epoll::modify(int fd, uint32_t events, uint64_t token) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = token;
    if (::epoll_ctl(fd_.get(), EPOLL_CTL_MOD, fd, &event) != 0) {
        throw std::runtime_error("cannot watch a socket: " + systemErrorText(errno));
    }
}

void Epoll::remove(int fd) noexcept {
    if (fd >= 0) {
        (void)::epoll_ctl(fd_.get(), EPOLL_CTL_DEL, fd, nullptr);
    }
}

std::span<const epoll_event> Epoll::wait(Clock::duration timeout) {
    const int ready =
        waitOnce(fd_.get(), events_.data(), static_cast<int>(events_.size()), timeout);
    if (ready < 0) {
        if (errno == EINTR) {
            return {};
        }
        throw std::runtime_error("cannot wait for I/O: " + systemErrorText(errno));
    }
    return std::span<const epoll_event>(events_.data(), static_cast<size_t>(ready));
}

Waker::Waker() : fd_(Fd::socket(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))) {
    if (!fd_.valid()) {
        throw std::runtime_error("cannot create an eventfd: " + systemErrorText(errno));
    }
}

void Waker::wake() noexcept {
    const uint64_t one = 1;
    // Full (2^64 - 2 wakes pending) or interrupted: the thread is woken either way.
    (void)!::write(fd_.get(), &one, sizeof one);
}

void Waker::clear() noexcept {
    uint64_t count = 0;
    (void)!::read(fd_.get(), &count, sizeof count);
}

}  // namespace eipScanner::net
