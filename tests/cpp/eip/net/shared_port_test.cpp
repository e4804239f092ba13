// One local UDP port shared by the sockets of several threads (a reuseport group): each
// datagram goes to the member that the byte at the connection ID's offset names, whatever
// address it comes from; a port held by another socket cannot be shared; and a reader
// hands out a socket's datagrams one at a time within its time budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "Loopback.h"
#include "net/Epoll.h"
#include "net/UdpSocket.h"

namespace {

using namespace std::chrono_literals;
using eipScanner::net::Clock;
using eipScanner::net::DatagramReader;
using eipScanner::net::UdpSocket;

constexpr uint32_t kLoopback = 0x7F000001;
// The low byte of a Class 1 datagram's connection ID: item count (2 bytes), item type
// (2), item length (2), then the ID, little-endian.
constexpr uint32_t kConnectionIdLowByte = 6;

std::array<uint8_t, 12> datagramFor(uint8_t member, uint8_t serial) {
    return {2, 0, 0x02, 0x80, 8, 0, member, serial, 0xAB, 0xCD, 0, 0};
}

// Datagrams waiting on each member's socket, by the serial byte they carry (0xFF for one
// too short to carry it).
std::vector<std::vector<uint8_t>> receivedBy(std::vector<UdpSocket>& members) {
    std::vector<std::vector<uint8_t>> got(members.size());
    const auto until = Clock::now() + 200ms;
    while (Clock::now() < until) {
        for (size_t i = 0; i < members.size(); ++i) {
            DatagramReader reader;
            reader.receive(members[i], Clock::now() + 10ms, false,
                           [&](uint32_t, std::span<const uint8_t> bytes, bool, Clock::time_point) {
                               got[i].push_back(bytes.size() > 7 ? bytes[7] : 0xFF);
                               return true;
                           });
        }
    }
    return got;
}

TEST(SharedPort, DatagramsGoToTheMemberTheirConnectionIdNamesFromAnySender) {
    const uint16_t port = testsupport::freeUdpPort();
    std::vector<UdpSocket> members;
    for (int i = 0; i < 3; ++i) {
        members.push_back(UdpSocket::bindShared(port));
    }
    members[0].steerByPayloadByte(kConnectionIdLowByte);

    // Senders on several addresses and ports: the kernel's hash alone would spread them.
    std::vector<UdpSocket> senders;
    for (int i = 0; i < 6; ++i) {
        senders.push_back(UdpSocket::bind(0));
    }
    uint8_t serial = 0;
    std::vector<std::vector<uint8_t>> expected(3);
    for (auto& sender : senders) {
        for (uint8_t member = 0; member < 3; ++member) {
            const auto bytes = datagramFor(member, serial);
            ASSERT_TRUE(sender.sendTo(bytes, kLoopback, port));
            expected[member].push_back(serial++);
        }
    }
    EXPECT_EQ(receivedBy(members), expected);
}

TEST(SharedPort, AnIndexBeyondTheGroupStillReachesOneMember) {
    const uint16_t port = testsupport::freeUdpPort();
    std::vector<UdpSocket> members;
    members.push_back(UdpSocket::bindShared(port));
    members.push_back(UdpSocket::bindShared(port));
    members[1].steerByPayloadByte(kConnectionIdLowByte);
    UdpSocket sender = UdpSocket::bind(0);
    ASSERT_TRUE(sender.sendTo(datagramFor(9, 1), kLoopback, port));
    const uint8_t tooShort[3] = {1, 2, 3};
    ASSERT_TRUE(sender.sendTo(tooShort, kLoopback, port));
    const auto got = receivedBy(members);
    EXPECT_EQ(got[0].size() + got[1].size(), 2U);
    // The short one has no byte to look at: member 0 gets it.
    EXPECT_NE(std::find(got[0].begin(), got[0].end(), 0xFF), got[0].end());
}

TEST(SharedPort, APortHeldByAPlainSocketCannotBeShared) {
    const uint16_t port = testsupport::freeUdpPort();
    UdpSocket plain = UdpSocket::bind(port);
    try {
        (void)UdpSocket::bindShared(port);
        FAIL() << "bound a port in use";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot bind local UDP port " + std::to_string(port) +
                                             ": Address already in use");
    }
}

TEST(DatagramReader, StopsAtItsDeadlineAndHandsOutTheRestNextTime) {
    const uint16_t port = testsupport::freeUdpPort();
    UdpSocket socket = UdpSocket::bind(port);
    UdpSocket sender = UdpSocket::bind(0);
    for (uint8_t serial = 0; serial < 5; ++serial) {
        ASSERT_TRUE(sender.sendTo(datagramFor(0, serial), kLoopback, port));
    }
    std::this_thread::sleep_for(20ms);
    DatagramReader reader;
    std::vector<uint8_t> got;
    auto keep = [&](uint32_t source, std::span<const uint8_t> bytes, bool truncated,
                    Clock::time_point) {
        EXPECT_EQ(source, kLoopback);
        EXPECT_FALSE(truncated);
        got.push_back(bytes[7]);
        return got.size() != 2;  // stop after the second
    };
    reader.receive(socket, Clock::now() + 1s, false, keep);
    EXPECT_EQ(got, (std::vector<uint8_t>{0, 1}));
    EXPECT_TRUE(reader.hasPending());
    // A deadline already passed hands out nothing, even reading once.
    reader.receive(socket, Clock::now() - 1ms, true, keep);
    EXPECT_EQ(got.size(), 2U);
    reader.receive(socket, Clock::now() + 1s, false, keep);
    EXPECT_EQ(got, (std::vector<uint8_t>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(reader.hasPending());
}

// A socket that gathers its sends: nothing leaves before the flush, then every datagram
// in order to its own peer, also past a full queue (sent at once then) and with one too
// long to queue (sent directly); a refused datagram is counted, the others go.
TEST(GatheredSends, GoOutTogetherInOrderToEachPeer) {
    std::vector<UdpSocket> peers;
    peers.push_back(UdpSocket::bind(0));
    peers.push_back(UdpSocket::bind(0));
    UdpSocket sender = UdpSocket::bind(0);
    sender.gatherSends();
    constexpr size_t kCount = eipScanner::net::SendBatch::kSlots + 6;
    for (size_t k = 0; k < kCount; ++k) {
        ASSERT_TRUE(sender.sendTo(datagramFor(0, static_cast<uint8_t>(k)), kLoopback,
                                  peers[k % 2].localPort()));
    }
    std::vector<uint8_t> big(eipScanner::net::SendBatch::kSlotSize + 1, 0);
    big[7] = 0xEE;
    ASSERT_TRUE(sender.sendTo(big, kLoopback, peers[0].localPort()));
    // A full queue went out when the 65th came, and the long one at once; 6 wait.
    auto early = receivedBy(peers);
    EXPECT_EQ(early[0].size() + early[1].size(), eipScanner::net::SendBatch::kSlots + 1);
    ASSERT_TRUE(sender.sendTo(datagramFor(0, 0xF0), kLoopback, 0));  // port 0: refused
    EXPECT_EQ(sender.flushSends(), 1U);
    EXPECT_EQ(sender.gatheredSendFailures(), 1U);
    auto late = receivedBy(peers);
    for (size_t p = 0; p < 2; ++p) {
        std::vector<uint8_t> got = early[p];
        got.insert(got.end(), late[p].begin(), late[p].end());
        std::vector<uint8_t> expected;
        for (size_t k = p; k < kCount; k += 2) {
            expected.push_back(static_cast<uint8_t>(k));
            if (p == 0 && k + 2 == eipScanner::net::SendBatch::kSlots) {
                expected.push_back(0xEE);  // the long one went out after the first 64
            }
        }
        EXPECT_EQ(got, expected) << p;
    }
}

}  // namespace
