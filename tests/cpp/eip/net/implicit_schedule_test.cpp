// The O->T schedule of an implicit connection: by default a send may go up to half an
// interval early, to share a wake-up with T->O data; with a steady schedule (an owner that
// serves many connections per wake-up) it goes at most the given tolerance early, and the
// device sees its own interval.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "ImplicitConnection.h"
#include "net/UdpSocket.h"

namespace {

using namespace std::chrono_literals;
using eipScanner::ConnectionSettings;
using eipScanner::ImplicitConnection;
using eipScanner::net::Clock;
using eipScanner::net::DatagramReader;
using eipScanner::net::UdpSocket;

constexpr uint32_t kLoopback = 0x7F000001;

ConnectionSettings settingsTo(uint16_t port) {
    ConnectionSettings s;
    s.reply.o2tApi = 10'000;  // us, both directions
    s.reply.t2oApi = 10'000;
    s.request.connectionTimeoutMultiplier = 5;
    s.deviceAddress = kLoopback;
    s.o2tAddress = kLoopback;
    s.o2tPort = port;
    return s;
}

size_t arrived(const UdpSocket& device) {
    size_t n = 0;
    DatagramReader reader;
    reader.receive(device, Clock::now() + 50ms, true,
                   [&](uint32_t, std::span<const uint8_t>, bool, Clock::time_point) {
                       ++n;
                       return true;
                   });
    return n;
}

TEST(ImplicitSchedule, ASteadyScheduleSendsAtMostItsToleranceEarlyAndNeverMoves) {
    const UdpSocket device = UdpSocket::bind(0);
    const UdpSocket originator = UdpSocket::bind(0);
    const Clock::time_point opened = Clock::now();
    ImplicitConnection sharing(settingsTo(device.localPort()), originator, opened);
    ImplicitConnection steady(settingsTo(device.localPort()), originator, opened);
    steady.keepSteadySchedule(250us);

    for (ImplicitConnection* c : {&sharing, &steady}) {
        c->sendIfDue(opened);  // the first, at once
    }
    EXPECT_EQ(arrived(device), 2U);
    // Well before the interval, on a T->O arrival: only the sharing one goes (its own
    // wake-up moved its schedule a quarter interval later, 12.5 ms, and it may go up to
    // half an interval early).
    for (ImplicitConnection* c : {&sharing, &steady}) {
        c->sendIfDue(opened + 8ms, true);
    }
    EXPECT_EQ(arrived(device), 1U);
    steady.sendIfDue(opened + 10ms - 300us);
    EXPECT_EQ(arrived(device), 0U);
    steady.sendIfDue(opened + 10ms - 200us);
    EXPECT_EQ(arrived(device), 1U);
    // Its own wake-ups while T->O flows at the same interval: the schedule stays put.
    for (int k = 2; k < 6; ++k) {
        EXPECT_EQ(steady.nextWake(), opened + k * 10ms);
        steady.sendIfDue(opened + k * 10ms + 100us);
    }
    EXPECT_EQ(arrived(device), 4U);
}

}  // namespace
