// Readiness for one thread: epoll reports what is ready with its token, waits to the
// microsecond, and a Waker ends a wait from another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/Epoll.h"
#include "net/UdpSocket.h"

namespace {

using namespace std::chrono_literals;
using eipScanner::net::Clock;
using eipScanner::net::Epoll;
using eipScanner::net::UdpSocket;
using eipScanner::net::Waker;

constexpr uint32_t kLoopback = 0x7F000001;

TEST(Epoll, ReportsAReadySocketWithItsToken) {
    Epoll epoll;
    UdpSocket quiet = UdpSocket::bind(0);
    UdpSocket busy = UdpSocket::bind(0);
    // Port 0 picks one: find it for sending.
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(::getsockname(busy.fd(), reinterpret_cast<sockaddr*>(&local), &length), 0);
    epoll.add(quiet.fd(), EPOLLIN, 11);
    epoll.add(busy.fd(), EPOLLIN, 22);
    EXPECT_TRUE(epoll.wait(0ms).empty());

    const uint8_t byte = 1;
    ASSERT_TRUE(quiet.sendTo({&byte, 1}, kLoopback, ntohs(local.sin_port)));
    const auto ready = epoll.wait(1s);
    ASSERT_EQ(ready.size(), 1U);
    EXPECT_EQ(ready[0].data.u64, 22U);
    EXPECT_TRUE(ready[0].events & EPOLLIN);

    epoll.remove(busy.fd());
    EXPECT_TRUE(epoll.wait(0ms).empty());
}

TEST(Epoll, WaitsAboutTheTimeOutAskedForEvenBelowAMillisecond) {
    Epoll epoll;
    for (const auto timeout : {300us, 2500us}) {
        const auto start = Clock::now();
        EXPECT_TRUE(epoll.wait(timeout).empty());
        const auto waited = Clock::now() - start;
        EXPECT_GE(waited, timeout);
        // Far below a rounding up to the next whole milliseconds plus one.
        EXPECT_LT(waited, timeout + 20ms);
    }
}

TEST(Waker, EndsAWaitFromAnotherThreadAndCountsSeveralWakesAsOne) {
    Epoll epoll;
    Waker waker;
    epoll.add(waker.fd(), EPOLLIN, 5);
    std::thread other([&] {
        std::this_thread::sleep_for(20ms);
        waker.wake();
        waker.wake();
    });
    const auto ready = epoll.wait(5s);
    other.join();
    ASSERT_EQ(ready.size(), 1U);
    EXPECT_EQ(ready[0].data.u64, 5U);
    waker.clear();
    EXPECT_TRUE(epoll.wait(0ms).empty());
}

}  // namespace
