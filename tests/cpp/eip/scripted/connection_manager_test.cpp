// ConnectionManager against a scripted target on loopback: what goes on the wire, what
// is refused before any I/O, hostile replies, the O->T schedule, T->O filtering,
// time-out and session loss, listener exceptions, Forward Close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "ConnectionManager.h"
#include "ScriptedTarget.h"
#include "codec/ByteReader.h"
#include "codec/Cpf.h"
#include "codec/IoDatagram.h"
#include "net/UdpSocket.h"

namespace {

using namespace std::chrono_literals;
using eipScanner::ConnectionManager;
using eipScanner::ConnectionParameters;
using eipScanner::IOConnection;
using eipScanner::SessionInfo;
using namespace eipScanner::codec;
using eipTest::Bytes;
using eipTest::Reply;
using eipTest::ScriptedTarget;

constexpr uint32_t kLoopback = 0x7F000001;

// The bridge's record (instances 4, 2, 1, T->O size 4) on a free local port.
ConnectionParameters bridgeRecord(uint32_t rpi = 2000, uint8_t multiplier = 5) {
    ConnectionParameters record;
    record.originatorVendorId = 0x0156;
    record.originatorSerialNumber = 0x12345;
    record.connectionTimeoutMultiplier = multiplier;
    record.o2tRPI = rpi;
    record.o2tNetworkConnectionParams = 0x4800;
    record.t2oRPI = rpi;
    record.t2oNetworkConnectionParams = 0x4800 | 4;
    record.transportTypeTrigger = 0x01;
    record.o2tRealTimeFormat = true;
    record.t2oRealTimeFormat = false;
    record.connectionPath = {0x20, 0x04, 0x24, 0x04, 0x2C, 0x02, 0x2C, 0x01};
    record.t2oPort = eipTest::freeUdpPort();
    return record;
}

Bytes ttoDatagram(uint32_t connection, uint32_t sequence, Bytes data) {
    IoDatagram datagram;
    datagram.connectionId = connection;
    datagram.encapsulationSequence = sequence;
    datagram.cipSequence = static_cast<uint16_t>(sequence);
    datagram.data = data;
    Bytes bytes(64);
    bytes.resize(encodeIoDatagram(datagram, false, bytes));
    return bytes;
}

// A target that answers every request for `service` with general status 0x01 and this
// extended status (CIP Vol. 1, 3-5.4.1.2 failure reply).
ScriptedTarget::Script refusing(uint8_t service, uint16_t extendedStatus) {
    return [service, extendedStatus](const EncapsulationHeader& h, std::span<const uint8_t>) {
        const std::vector<uint16_t> status = {extendedStatus};
        const Bytes cip = encodeCipReply(service, 0x01, status, {});
        Bytes cpf(2 + 8 + cip.size());
        ByteWriter writer(cpf);
        writer.u16(2);
        writeCpfItem(writer, kItemNullAddress, {});
        writeCpfItem(writer, kItemUnconnectedData, cip);
        return std::optional<Reply>(Reply{
            {ScriptedTarget::message(kCommandSendRRData, ScriptedTarget::kSessionHandle, 0,
                                     h.senderContext, ScriptedTarget::sendRRDataReply(cpf))}});
    };
}

std::string errorOf(const std::function<void()>& action) {
    try {
        action();
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

class ConnectionManagerTest : public ::testing::Test {
protected:
    ScriptedTarget target_;
    std::shared_ptr<SessionInfo> session_ =
        std::make_shared<SessionInfo>("127.0.0.1", target_.tcpPort());
    ConnectionManager manager_;

    // Services until `done` or about two seconds (a liveness bound, not a timing claim).
    void serviceUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 2000 && !done(); ++i) {
            manager_.handleConnections(1ms);
        }
    }
};

TEST_F(ConnectionManagerTest, ForwardOpenProposesIdsAndSerialsOfItsOwnAndTheLocalPort) {
    const ConnectionParameters record = bridgeRecord();
    auto first = manager_.forwardOpen(session_, record);
    ASSERT_TRUE(first.lock());
    manager_.forwardClose(session_, first);
    auto second = manager_.forwardOpen(session_, record);
    ASSERT_TRUE(second.lock());

    const auto opens = target_.forwardOpens();
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_NE(opens[0].connectionSerialNumber, 0);
    EXPECT_NE(opens[0].connectionSerialNumber, opens[1].connectionSerialNumber);
    EXPECT_NE(opens[0].t2oConnectionId, 0u);
    EXPECT_NE(opens[0].t2oConnectionId, opens[1].t2oConnectionId);
    EXPECT_EQ(opens[0].o2tParameters, 0x4806);
    EXPECT_EQ(opens[0].t2oParameters, 0x4806);  // 4 + 2
    const auto addresses = target_.t2oAddresses();
    ASSERT_TRUE(addresses[0].has_value());
    EXPECT_EQ(*addresses[0], (SocketAddress{record.t2oPort, 0}));
}

TEST_F(ConnectionManagerTest, InvalidRecordsAndLargeOpensAreRefusedBeforeAnyRequest) {
    const int before = target_.requestCount();
    ConnectionParameters tooBig = bridgeRecord();
    tooBig.t2oNetworkConnectionParams = 0x4800 | 510;
    ConnectionParameters multiplier = bridgeRecord();
    multiplier.connectionTimeoutMultiplier = 8;
    ConnectionParameters rpi = bridgeRecord();
    rpi.o2tRPI = 0;
    for (const auto& record : {tooBig, multiplier, rpi}) {
        EXPECT_THROW((void)manager_.forwardOpen(session_, record), std::invalid_argument);
    }
    // A large one above what one unfragmented datagram carries.
    ConnectionParameters large = bridgeRecord();
    large.o2tNetworkConnectionParams = 0x48000000;
    large.t2oNetworkConnectionParams = 0x48000000U | 1453U;
    EXPECT_EQ(errorOf([&] { (void)manager_.forwardOpen(session_, large, true); }),
              "T\u2192O connection size 1453 plus 2 bytes of Class 1 headers exceeds 1454 bytes, "
              "the most one UDP datagram carries without IP fragmentation on Ethernet (1500-byte "
              "MTU)");
    EXPECT_EQ(target_.requestCount(), before);
    EXPECT_FALSE(manager_.hasOpenConnections());
}

TEST_F(ConnectionManagerTest, BusyLocalPortFailsBeforeTheForwardOpen) {
    const ConnectionParameters record = bridgeRecord();
    const auto busy = eipScanner::net::UdpSocket::bind(record.t2oPort);
    EXPECT_EQ(errorOf([&] { (void)manager_.forwardOpen(session_, record); }),
              "cannot bind local UDP port " + std::to_string(record.t2oPort) +
                  ": Address already in use");
    EXPECT_TRUE(target_.forwardOpens().empty());
}

TEST_F(ConnectionManagerTest, RefusedForwardOpenNamesTheStatusAndReleasesThePort) {
    target_.setScript(refusing(kServiceForwardOpen, 0x0100));
    const ConnectionParameters record = bridgeRecord();
    EXPECT_EQ(
        errorOf([&] { (void)manager_.forwardOpen(session_, record); }),
        "Forward Open refused: general status 0x01, extended status 0x0100 (connection in use "
        "or duplicate Forward Open)");
    EXPECT_FALSE(manager_.hasOpenConnections());
    EXPECT_NO_THROW((void)eipScanner::net::UdpSocket::bind(record.t2oPort));
}

struct HostileReply {
    const char* name;
    Bytes (*build)(const ForwardOpenRequest&, uint16_t o2tPort);
    const char* message;
};

class ConnectionManagerHostileReply : public ::testing::TestWithParam<HostileReply> {};

TEST_P(ConnectionManagerHostileReply, ThrowsAndOpensNothing) {
    ScriptedTarget target;
    const auto build = GetParam().build;
    target.setScript([&target, build](const EncapsulationHeader& h, std::span<const uint8_t> data) {
        if (h.command != kCommandSendRRData) {
            return target.defaultReply(h, data);
        }
        std::span<const uint8_t> cpf;
        UnconnectedReply request;
        ForwardOpenRequest open;
        (void)decodeSendRRDataReplyData(data, cpf);
        (void)decodeUnconnectedReply(cpf, request);
        (void)decodeForwardOpenRequest(request.message, open);
        return std::optional<Reply>(
            Reply{{ScriptedTarget::message(kCommandSendRRData, ScriptedTarget::kSessionHandle, 0,
                                           h.senderContext, build(open, target.udpPort()))}});
    });
    auto session = std::make_shared<SessionInfo>("127.0.0.1", target.tcpPort());
    ConnectionManager manager;
    const std::string error = errorOf([&] { (void)manager.forwardOpen(session, bridgeRecord()); });
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
    EXPECT_FALSE(manager.hasOpenConnections());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionManagerHostileReply,
    ::testing::Values(
        HostileReply{"TruncatedReply",
                     [](const ForwardOpenRequest& r, uint16_t port) {
                         Bytes reply = ScriptedTarget::forwardOpenSuccess(r, 1, 2000, port);
                         reply.resize(reply.size() - 20);
                         return reply;
                     },
                     "malformed Forward Open reply"},
        HostileReply{
            "NoDataItem",
            [](const ForwardOpenRequest&, uint16_t) {
                return ScriptedTarget::sendRRDataReply(Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
            },
            "malformed Forward Open reply"},
        HostileReply{"AnotherConnectionsSerial",
                     [](const ForwardOpenRequest& r, uint16_t port) {
                         ForwardOpenRequest other = r;
                         other.connectionSerialNumber ^= 0xFFFF;
                         return ScriptedTarget::forwardOpenSuccess(other, 1, 2000, port);
                     },
                     "it names another connection"},
        HostileReply{"ZeroPacketInterval",
                     [](const ForwardOpenRequest& r, uint16_t port) {
                         return ScriptedTarget::forwardOpenSuccess(r, 1, 0, port);
                     },
                     "an actual packet interval of 0"}),
    [](const auto& param) { return param.param.name; });

TEST_F(ConnectionManagerTest, OtoTPacketsGoToTheRepliedPortWithRunHeaderAndCountingSequences) {
    auto io = manager_.forwardOpen(session_, bridgeRecord(2000));
    std::vector<IoDatagram> seen;
    std::vector<Bytes> storage;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (storage.size() < 5 && std::chrono::steady_clock::now() < until) {
        manager_.handleConnections(1ms);
        while (auto datagram = target_.receiveOtoT(0ms)) {
            storage.push_back(*datagram);
        }
    }
    ASSERT_GE(storage.size(), 5u);
    for (const Bytes& bytes : storage) {
        IoDatagram datagram;
        ASSERT_TRUE(decodeIoDatagram(bytes, true, datagram).ok()) << eipTest::Bytes(bytes).size();
        EXPECT_EQ(datagram.connectionId, ScriptedTarget::kOtoTConnectionId);
        EXPECT_EQ(datagram.runIdleHeader, kRunIdleRun);
        EXPECT_TRUE(datagram.data.empty());  // O->T size 0: only the headers
        if (!seen.empty()) {
            EXPECT_EQ(datagram.encapsulationSequence, seen.back().encapsulationSequence + 1);
            EXPECT_EQ(datagram.cipSequence, static_cast<uint16_t>(seen.back().cipSequence + 1));
        }
        seen.push_back(datagram);
    }
}

TEST_F(ConnectionManagerTest, OtoTPacketsKeepTheirIntervalInsideOneLongSlice) {
    auto io = manager_.forwardOpen(session_, bridgeRecord(2000));  // 100 due in 200 ms
    manager_.handleConnections(200ms);
    int count = 0;
    while (target_.receiveOtoT(0ms)) {
        ++count;
    }
    // Generous, for loaded machines (a late sender skips, it does not burst): the point
    // is that they are sent during the slice, and not beyond the schedule.
    EXPECT_GE(count, 10);
    EXPECT_LE(count, 102);
}

// A listener that takes its time (a slow publish) over a backlog: the O->T schedule is
// kept between the packets, not only between receive calls.
TEST_F(ConnectionManagerTest, OtoTKeepsItsScheduleWhileASlowListenerWorksThroughABacklog) {
    const ConnectionParameters record = bridgeRecord(2000, 7);
    auto io = manager_.forwardOpen(session_, record);
    const uint32_t t2oId = target_.forwardOpens().at(0).t2oConnectionId;
    int delivered = 0;
    io.lock()->setReceiveDataListener([&](uint32_t, uint16_t, const std::vector<uint8_t>&) {
        ++delivered;
        std::this_thread::sleep_for(500us);
    });
    manager_.handleConnections(1ms);  // the first O->T
    while (target_.receiveOtoT(0ms)) {
    }
    constexpr int kBacklog = 200;  // at least 100 ms of listener work, 50 O->T intervals
    for (int i = 1; i <= kBacklog; ++i) {
        ScriptedTarget::sendFrom(kLoopback, record.t2oPort,
                                 ttoDatagram(t2oId, static_cast<uint32_t>(i), {0x01}));
    }
    const auto started = std::chrono::steady_clock::now();
    serviceUntil([&] { return delivered == kBacklog; });
    const auto intervals = (std::chrono::steady_clock::now() - started) / 2ms;
    ASSERT_EQ(delivered, kBacklog);
    int sent = 0;
    while (target_.receiveOtoT(0ms)) {
        ++sent;
    }
    EXPECT_GE(sent, intervals / 2) << intervals << " intervals";
}

// This thread may be held up for longer than the time-out while the device goes on
// sending: what waits in the socket is read before the connection is judged silent.
TEST_F(ConnectionManagerTest, DataWaitingInTheSocketKeepsAConnectionThatWasNotServiced) {
    const ConnectionParameters record = bridgeRecord(1000, 0);  // time-out 4 ms
    auto io = manager_.forwardOpen(session_, record);
    const uint32_t t2oId = target_.forwardOpens().at(0).t2oConnectionId;
    int delivered = 0;
    int closes = 0;
    io.lock()->setReceiveDataListener(
        [&](uint32_t, uint16_t, const std::vector<uint8_t>&) { ++delivered; });
    io.lock()->setCloseListener([&] { ++closes; });
    for (int i = 1; i <= 20; ++i) {  // 20 ms unserviced, a packet every millisecond
        ScriptedTarget::sendFrom(kLoopback, record.t2oPort,
                                 ttoDatagram(t2oId, static_cast<uint32_t>(i), {0x01}));
        std::this_thread::sleep_for(1ms);
    }
    manager_.handleConnections(1ms);
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(manager_.hasOpenConnections());
    serviceUntil([&] { return delivered == 20; });  // a slow build reads in several passes
    EXPECT_EQ(delivered, 20);
    EXPECT_EQ(closes, 0);
}

// At a 10 us RPI the O->T heartbeat is sent every 100 us when the device's time-out
// (512 x 10 us here) leaves room for it, not 100,000 times a second.
TEST_F(ConnectionManagerTest, OtoTBelowAHundredMicrosecondsIsSentEveryHundredWithinTheTimeout) {
    const ConnectionParameters record = bridgeRecord(10, 7);
    auto io = manager_.forwardOpen(session_, record);
    const uint32_t t2oId = target_.forwardOpens().at(0).t2oConnectionId;
    int sent = 0;
    uint32_t sequence = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int slice = 0; slice < 500; ++slice) {
        // T->O now and then, within our own time-out of 5 ms.
        ScriptedTarget::sendFrom(kLoopback, record.t2oPort, ttoDatagram(t2oId, ++sequence, {}));
        manager_.handleConnections(1ms);
        while (target_.receiveOtoT(0ms)) {
            ++sent;
        }
    }
    const auto intervals = (std::chrono::steady_clock::now() - started) / 100us;
    EXPECT_TRUE(manager_.hasOpenConnections());
    EXPECT_GE(sent, intervals / 10) << intervals << " intervals of 100 us";
    EXPECT_LE(sent, intervals + 10) << intervals << " intervals of 100 us";
}

TEST_F(ConnectionManagerTest, TtoODataIsDeliveredOnlyFromTheDeviceForThisConnectionAndNewer) {
    const ConnectionParameters record = bridgeRecord(100000);
    auto io = manager_.forwardOpen(session_, record);
    const uint32_t t2oId = target_.forwardOpens().at(0).t2oConnectionId;
    std::vector<std::pair<uint16_t, Bytes>> delivered;
    io.lock()->setReceiveDataListener(
        [&](uint32_t header, uint16_t sequence, const std::vector<uint8_t>& data) {
            EXPECT_EQ(header, 0u);  // T->O carries no real-time header here
            delivered.emplace_back(sequence, data);
        });
    ScriptedTarget::sendFrom(0x7F000003, record.t2oPort, ttoDatagram(t2oId, 1, {0xEE}));  // spoofed
    ScriptedTarget::sendFrom(kLoopback, record.t2oPort,
                             ttoDatagram(t2oId ^ 1, 2, {0xEE}));                         // other
    ScriptedTarget::sendFrom(kLoopback, record.t2oPort, Bytes{0x02, 0x00, 0x02, 0x80});  // short
    ScriptedTarget::sendFrom(kLoopback, record.t2oPort, ttoDatagram(t2oId, 10, {0x01, 0x02}));
    ScriptedTarget::sendFrom(kLoopback, record.t2oPort, ttoDatagram(t2oId, 9, {0xEE}));   // stale
    ScriptedTarget::sendFrom(kLoopback, record.t2oPort, ttoDatagram(t2oId, 10, {0xEE}));  // repeat
    ScriptedTarget::sendFrom(kLoopback, record.t2oPort, ttoDatagram(t2oId, 11, {0x03}));
    serviceUntil([&] { return delivered.size() >= 2; });
    manager_.handleConnections(20ms);  // anything wrongly accepted would show now
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0], (std::pair<uint16_t, Bytes>{10, {0x01, 0x02}}));
    EXPECT_EQ(delivered[1], (std::pair<uint16_t, Bytes>{11, {0x03}}));
}

TEST_F(ConnectionManagerTest, SilenceBeyondTheTimeoutClosesTheConnectionOnce) {
    auto io = manager_.forwardOpen(session_, bridgeRecord(1000, 0));  // 4 x 1 ms
    int closes = 0;
    io.lock()->setCloseListener([&] { ++closes; });
    serviceUntil([&] { return !manager_.hasOpenConnections(); });
    manager_.handleConnections(5ms);
    EXPECT_FALSE(manager_.hasOpenConnections());
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(io.expired());
}

// Class 1 connections are not bound to the TCP session: while T->O data arrives, a
// session the device reset changes nothing; the T->O time-out alone ends the connection.
TEST_F(ConnectionManagerTest, DeviceResettingTheSessionLeavesTheConnectionToItsTimeOut) {
    const ConnectionParameters record = bridgeRecord(20000, 3);  // time-out: 32 x 20 ms
    auto io = manager_.forwardOpen(session_, record);
    const uint32_t t2oId = target_.forwardOpens().at(0).t2oConnectionId;
    int closes = 0;
    size_t delivered = 0;
    io.lock()->setCloseListener([&] { ++closes; });
    io.lock()->setReceiveDataListener(
        [&](uint32_t, uint16_t, const std::vector<uint8_t>&) { ++delivered; });
    target_.dropSession(true);
    for (uint32_t sequence = 1; sequence <= 50; ++sequence) {  // 1 s, past a time-out
        ScriptedTarget::sendFrom(kLoopback, record.t2oPort, ttoDatagram(t2oId, sequence, {}));
        manager_.handleConnections(20ms);
    }
    EXPECT_EQ(session_->getSocket(), -1);  // the reset was seen
    EXPECT_TRUE(manager_.hasOpenConnections());
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(delivered, 50u);
    serviceUntil([&] { return !manager_.hasOpenConnections(); });
    EXPECT_EQ(closes, 1);
    // The next request registers a new session.
    EXPECT_NO_THROW((void)manager_.forwardOpen(session_, bridgeRecord()));
    EXPECT_GE(session_->getSocket(), 0);
}

TEST_F(ConnectionManagerTest, ServicingKeepsAnIdleSessionAliveWithNops) {
    // Shared with the script, which the target's thread may still run after this body.
    auto nops = std::make_shared<std::atomic<int>>(0);
    target_.setScript([this, nops](const EncapsulationHeader& h, std::span<const uint8_t> d) {
        *nops += h.command == kCommandNop ? 1 : 0;
        return target_.defaultReply(h, d);
    });
    auto io = manager_.forwardOpen(session_, bridgeRecord(100000, 7));  // time-out: 51 s
    const auto end = std::chrono::steady_clock::now() + SessionInfo::kKeepAlivePeriod * 3;
    while (std::chrono::steady_clock::now() < end) {
        manager_.handleConnections(10ms);
    }
    serviceUntil([&] { return nops->load() >= 2; });
    EXPECT_GE(nops->load(), 2);
    EXPECT_TRUE(manager_.hasOpenConnections());
}

TEST_F(ConnectionManagerTest, ListenerExceptionPropagatesAndTheRestIsDeliveredNextTime) {
    const ConnectionParameters record = bridgeRecord(100000);
    auto io = manager_.forwardOpen(session_, record);
    const uint32_t t2oId = target_.forwardOpens().at(0).t2oConnectionId;
    std::vector<uint16_t> sequences;
    io.lock()->setReceiveDataListener(
        [&](uint32_t, uint16_t sequence, const std::vector<uint8_t>&) {
            sequences.push_back(sequence);
            if (sequence == 1) {
                throw std::runtime_error("listener failed");
            }
        });
    for (uint32_t sequence = 1; sequence <= 3; ++sequence) {
        ScriptedTarget::sendFrom(kLoopback, record.t2oPort, ttoDatagram(t2oId, sequence, {}));
    }
    std::this_thread::sleep_for(20ms);  // let all three arrive so they come in one batch
    std::string error;
    for (int i = 0; i < 200 && error.empty(); ++i) {
        error = errorOf([&] { manager_.handleConnections(1ms); });
    }
    EXPECT_EQ(error, "listener failed");
    serviceUntil([&] { return sequences.size() >= 3; });
    EXPECT_EQ(sequences, (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_TRUE(manager_.hasOpenConnections());
}

TEST_F(ConnectionManagerTest, ForwardCloseNamesTheConnectionAndAnExpiredReferenceSendsNothing) {
    auto io = manager_.forwardOpen(session_, bridgeRecord());
    manager_.forwardClose(session_, io);
    EXPECT_FALSE(manager_.hasOpenConnections());
    EXPECT_TRUE(io.expired());
    const auto opens = target_.forwardOpens();
    const auto closes = target_.forwardCloses();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].connectionSerialNumber, opens[0].connectionSerialNumber);
    EXPECT_EQ(closes[0].originatorVendorId, 0x0156);
    EXPECT_EQ(closes[0].originatorSerialNumber, 0x12345u);
    EXPECT_EQ(closes[0].connectionPath, opens[0].connectionPath);

    const int before = target_.requestCount();
    EXPECT_NO_THROW(manager_.forwardClose(session_, io));
    EXPECT_NO_THROW(manager_.forwardClose(session_, IOConnection::WPtr()));
    EXPECT_EQ(target_.requestCount(), before);
}

TEST_F(ConnectionManagerTest, RefusedForwardCloseThrowsButDropsTheConnection) {
    auto io = manager_.forwardOpen(session_, bridgeRecord());
    target_.setScript(refusing(kServiceForwardClose, 0x0107));
    EXPECT_EQ(errorOf([&] { manager_.forwardClose(session_, io); }),
              "Forward Close refused: general status 0x01, extended status 0x0107 (connection not "
              "found)");
    EXPECT_FALSE(manager_.hasOpenConnections());
    EXPECT_TRUE(io.expired());
}

}  // namespace
