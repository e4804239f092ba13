// The originator library (eipScanner) against the simulated device, morvalin-devsim, run as
// a child process on a loopback address of each test's own. The device's wire encoding is
// written separately from the library's, so these tests check one against the other.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CipError.h"
#include "ConnectionManager.h"
#include "ConnectionParameters.h"
#include "Device.h"
#include "IOConnection.h"
#include "SessionInfo.h"

namespace {

using namespace std::chrono_literals;
using eipScanner::ConnectionManager;
using eipScanner::ConnectionParameters;
using eipScanner::IOConnection;
using eipScanner::SessionInfo;
using testsupport::Clock;
using testsupport::Device;
using testsupport::freeUdpPort;
using testsupport::kLiveness;
using testsupport::ownLoopbackAddress;

// ---- The originator side ----------------------------------------------------------------

struct Assemblies {
    uint8_t config = 4;
    uint8_t o2t = 2;
    uint8_t t2o = 1;
};

// The Forward Open the bridge makes: Class 1 cyclic, point-to-point, scheduled, O->T with
// run/idle header and no data, T->O `t2oSize` bytes without header.
ConnectionParameters bridgeParameters(uint16_t localPort, uint16_t t2oSize, uint32_t rpiUs,
                                      uint8_t multiplier, Assemblies a = {}) {
    ConnectionParameters p;
    p.originatorVendorId = 342;
    p.originatorSerialNumber = 0x12345;
    p.connectionTimeoutMultiplier = multiplier;
    p.o2tRPI = rpiUs;
    p.t2oRPI = rpiUs;
    p.o2tNetworkConnectionParams = 0x4800;
    p.t2oNetworkConnectionParams = 0x4800u | t2oSize;
    p.transportTypeTrigger = 0x01;
    p.o2tRealTimeFormat = true;
    p.t2oRealTimeFormat = false;
    p.connectionPath = {0x20, 0x04, 0x24, a.config, 0x2C, a.o2t, 0x2C, a.t2o};
    p.t2oPort = localPort;
    return p;
}

// What the listeners of one connection saw.
struct Received {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint16_t> sequences;
    int closes = 0;

    void listen(const IOConnection::WPtr& weak) {
        auto c = weak.lock();
        ASSERT_TRUE(c) << "forwardOpen gave no live connection";
        c->setReceiveDataListener(
            [this](uint32_t, uint16_t sequence, const std::vector<uint8_t>& data) {
                packets.push_back(data);
                sequences.push_back(sequence);
            });
        c->setCloseListener([this] { ++closes; });
    }
};

// Services the managers until done() holds or the liveness bound passes.
bool serviceUntil(std::initializer_list<ConnectionManager*> managers,
                  const std::function<bool()>& done, std::chrono::milliseconds bound = kLiveness) {
    auto deadline = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        for (auto* m : managers) {
            m->handleConnections(1ms);
        }
    }
    return true;
}

void serviceFor(ConnectionManager& m, std::chrono::milliseconds duration) {
    auto end = Clock::now() + duration;
    while (Clock::now() < end) {
        m.handleConnections(1ms);
    }
}

// Every packet has `size` bytes of the device's counter pattern, the CIP sequence count is the
// packet number's low 16 bits, and the numbers go up by exactly one: nothing lost, repeated,
// reordered or forged.
::testing::AssertionResult carriesCounterPatternInOrder(const Received& r, size_t size) {
    if (r.packets.empty()) {
        return ::testing::AssertionFailure() << "no packets";
    }
    uint32_t previous = 0;
    for (size_t k = 0; k < r.packets.size(); ++k) {
        const auto& p = r.packets[k];
        if (p.size() != size) {
            return ::testing::AssertionFailure()
                   << "packet " << k << " has " << p.size() << " bytes, expected " << size;
        }
        uint32_t number = 0;
        std::memcpy(&number, p.data(), 4);  // little-endian host
        for (size_t i = 4; i < p.size(); ++i) {
            if (p[i] != static_cast<uint8_t>(number + i)) {
                return ::testing::AssertionFailure()
                       << "packet " << number << " byte " << i << " is " << int{p[i]};
            }
        }
        if (r.sequences[k] != static_cast<uint16_t>(number)) {
            return ::testing::AssertionFailure()
                   << "packet " << number << " has sequence count " << r.sequences[k];
        }
        if (k > 0 && number != previous + 1) {
            return ::testing::AssertionFailure()
                   << "packet " << number << " follows packet " << previous;
        }
        previous = number;
    }
    return ::testing::AssertionSuccess();
}

// One device, one session, one manager and one open connection, for the tests that start
// from an open connection.
class OpenConnection : public ::testing::Test {
protected:
    static constexpr uint16_t kSize = 10;
    static constexpr uint32_t kRpiUs = 5000;
    // Time-outs of 32 x 5 ms = 160 ms: short for the loss tests, and long enough that a
    // loaded machine (sanitizers, parallel suites) does not time out a live connection.
    static constexpr uint8_t kMultiplier = 3;

    void SetUp() override {
        localPort_ = freeUdpPort();
        session_ = std::make_shared<SessionInfo>(device_.address(), device_.tcpPort());
        io_ = manager_.forwardOpen(session_,
                                   bridgeParameters(localPort_, kSize, kRpiUs, kMultiplier));
        received_.listen(io_);
        opened_ = device_.waitEvent("forward-open ").value_or("");
    }

    bool receive(size_t count) {
        size_t target = received_.packets.size() + count;
        return serviceUntil({&manager_}, [&] { return received_.packets.size() >= target; });
    }

    Device device_;
    uint16_t localPort_ = 0;
    std::shared_ptr<SessionInfo> session_;
    ConnectionManager manager_;
    IOConnection::WPtr io_;
    Received received_;
    std::string opened_;
};

// ---- Tests ----------------------------------------------------------------------------

TEST_F(OpenConnection, ForwardOpenCarriesTheRequestedParameters) {
    ASSERT_FALSE(opened_.empty());
    EXPECT_EQ(Device::field(opened_, "t2o_port"), std::to_string(localPort_));
    EXPECT_EQ(Device::field(opened_, "rpi"), "5000");
    EXPECT_EQ(Device::field(opened_, "o2t_rpi"), "5000");
    EXPECT_EQ(Device::field(opened_, "size"), "10");
    EXPECT_EQ(Device::field(opened_, "mult"), "3");
    // O->T: size 6 = sequence count + run/idle header; T->O: 10 + sequence count.
    EXPECT_EQ(Device::field(opened_, "o2t_params"), "0x4806");
    EXPECT_EQ(Device::field(opened_, "t2o_params"), "0x480c");
    EXPECT_EQ(Device::field(opened_, "transport"), "0x01");
    EXPECT_EQ(Device::field(opened_, "vendor"), "0x0156");
    EXPECT_EQ(Device::field(opened_, "orig_serial"), "0x00012345");
    EXPECT_EQ(Device::field(opened_, "path"), "200424042c022c01");
}

TEST_F(OpenConnection, DataArrivesWithTheCounterPatternInOrder) {
    ASSERT_TRUE(receive(40));
    EXPECT_TRUE(carriesCounterPatternInOrder(received_, kSize));
    EXPECT_EQ(received_.closes, 0);
}

TEST_F(OpenConnection, OutputPacketsKeepTheDeviceSideAlive) {
    // Five device time-outs' worth of running.
    serviceFor(manager_, 800ms);
    EXPECT_TRUE(manager_.hasOpenConnections());
    EXPECT_GE(device_.stat("o2t_received"), 20u);  // ~160 at the 5 ms API
    EXPECT_EQ(device_.stat("o2t_bad"), 0u);
    EXPECT_EQ(device_.stat("o2t_timeouts"), 0u);
    EXPECT_EQ(device_.stat("connections"), 1u);
}

TEST_F(OpenConnection, ForwardCloseEndsTheConnectionOnTheDevice) {
    ASSERT_TRUE(receive(3));
    manager_.forwardClose(session_, io_);
    auto closed = device_.waitEvent("forward-close ");
    ASSERT_TRUE(closed);
    EXPECT_EQ(Device::field(*closed, "o2t_id"), Device::field(opened_, "o2t_id"));
    EXPECT_EQ(device_.stat("connections"), 0u);
    EXPECT_EQ(device_.stat("forward_closes"), 1u);
    EXPECT_FALSE(manager_.hasOpenConnections());
}

TEST_F(OpenConnection, MalformedAndSpoofedDatagramsAreIgnored) {
    ASSERT_TRUE(receive(5));
    EXPECT_EQ(device_.command("malformed 100"), "ok");  // every kind, ten times over
    ASSERT_TRUE(receive(2));
    EXPECT_EQ(device_.command("spoof 20"), "ok");  // foreign connection ID; stale sequences
    ASSERT_TRUE(receive(5));
    EXPECT_TRUE(carriesCounterPatternInOrder(received_, kSize));
    EXPECT_TRUE(manager_.hasOpenConnections());
    EXPECT_EQ(received_.closes, 0);
}

TEST_F(OpenConnection, ABurstIsDeliveredCompleteAndInOrder) {
    ASSERT_TRUE(receive(2));
    size_t before = received_.packets.size();
    EXPECT_EQ(device_.command("burst 2000"), "ok");
    ASSERT_TRUE(receive(2000));
    EXPECT_GE(received_.packets.size() - before, 2000u);
    EXPECT_TRUE(carriesCounterPatternInOrder(received_, kSize));
}

// Above 509 data bytes the Large Forward Open carries the size: 1400 bytes every packet,
// the parameters in their 32-bit form, and the device's older sibling without it refuses
// with "service not supported".
TEST(LibraryAgainstDevice, ALargeConnectionDeliversFullPacketsInOrder) {
    Device device;
    auto session = std::make_shared<SessionInfo>(device.address(), device.tcpPort());
    ConnectionManager manager;
    auto parameters = bridgeParameters(freeUdpPort(), 0, 5000, 3);
    parameters.o2tNetworkConnectionParams = 0x48000000;
    parameters.t2oNetworkConnectionParams = 0x48000000U | 1400U;
    Received received;
    received.listen(manager.forwardOpen(session, parameters, true));
    const auto opened = device.waitEvent("forward-open ");
    ASSERT_TRUE(opened);
    EXPECT_EQ(Device::field(*opened, "large"), "1");
    EXPECT_EQ(Device::field(*opened, "o2t_params"), "0x48000006");
    EXPECT_EQ(Device::field(*opened, "t2o_params"), "0x4800057a");
    ASSERT_TRUE(serviceUntil({&manager}, [&] { return received.packets.size() >= 20; }));
    EXPECT_TRUE(carriesCounterPatternInOrder(received, 1400));
    EXPECT_EQ(device.stat("o2t_bad"), 0u);

    Device older({"--no-large-forward-open"}, ownLoopbackAddress("older"));
    auto olderSession = std::make_shared<SessionInfo>(older.address(), older.tcpPort());
    parameters.t2oPort = freeUdpPort();
    try {
        (void)manager.forwardOpen(olderSession, parameters, true);
        FAIL() << "forwardOpen succeeded";
    } catch (const eipScanner::CipError& e) {
        EXPECT_EQ(e.generalStatus(), 0x08);
        EXPECT_STREQ(e.what(),
                     "Large Forward Open refused: general status 0x08 (service not supported)");
    }
}

// The device stops the connection in one of three ways; the library notices, calls the close
// listener exactly once, holds no open connection afterwards and stops its O->T packets.
struct LossCase {
    const char* name;
    const char* command;
    const char* deviceEvent;  // what the device reports once the originator has gone quiet
};

class DeviceEndsTheConnection : public OpenConnection,
                                public ::testing::WithParamInterface<LossCase> {};

TEST_P(DeviceEndsTheConnection, CloseListenerRunsOnceAndNothingStaysOpen) {
    ASSERT_TRUE(receive(3));
    EXPECT_EQ(device_.command(GetParam().command), "ok");
    ASSERT_TRUE(serviceUntil({&manager_}, [&] { return !manager_.hasOpenConnections(); }));
    serviceFor(manager_, 50ms);
    EXPECT_EQ(received_.closes, 1);
    EXPECT_TRUE(device_.waitEvent(GetParam().deviceEvent, 2s)) << GetParam().deviceEvent;
}

INSTANTIATE_TEST_SUITE_P(LibraryAgainstDevice, DeviceEndsTheConnection,
                         ::testing::Values(LossCase{"TimeOut", "pause", "o2t-timeout "},
                                           LossCase{"TcpClose", "close-tcp", "session-closed "},
                                           LossCase{"TcpReset", "reset-tcp", "session-closed "}),
                         [](const auto& p) { return std::string(p.param.name); });

// Forward Opens that the device refuses: the exception names the extended status.
struct RefusalCase {
    const char* name;
    std::vector<std::string> deviceOptions;
    const char* command;  // sent to the device before the open, or nullptr
    uint16_t t2oSize;     // requested T->O data bytes
    bool openTwice;       // the same connection triad twice: the second is a duplicate
    const char* status;   // expected in what()
};

class RefusedOpen : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedOpen, ThrowsNamingTheStatus) {
    const RefusalCase& c = GetParam();
    // Also from a device that echoes our T->O socket address item without counting it.
    for (const bool uncountedItem : {false, true}) {
        SCOPED_TRACE(uncountedItem ? "with an uncounted item" : "plain");
        std::vector<std::string> options = c.deviceOptions;
        if (uncountedItem) {
            options.emplace_back("--uncounted-item");
        }
        Device device(options);
        if (c.command != nullptr) {
            EXPECT_EQ(device.command(c.command), "ok");
        }
        auto session = std::make_shared<SessionInfo>(device.address(), device.tcpPort());
        ConnectionManager manager;
        auto parameters = bridgeParameters(freeUdpPort(), c.t2oSize, 5000, 4);
        parameters.connectionSerialNumber = 0x4242;
        if (c.openTwice) {
            auto first = manager.forwardOpen(session, parameters);
            ASSERT_FALSE(first.expired());
            parameters.t2oPort = freeUdpPort();
        }
        try {
            manager.forwardOpen(session, parameters);
            FAIL() << "forwardOpen succeeded";
        } catch (const eipScanner::CipError& e) {
            EXPECT_NE(std::string(e.what()).find(c.status), std::string::npos) << e.what();
        }
        EXPECT_EQ(device.stat("refused"), 1u);
        EXPECT_EQ(manager.hasOpenConnections(), c.openTwice);
    }
}

INSTANTIATE_TEST_SUITE_P(
    LibraryAgainstDevice, RefusedOpen,
    ::testing::Values(
        RefusalCase{"RefuseCommand", {}, "refuse 0x0100", 10, false, "0x0100"},
        RefusalCase{"RefuseOption", {"--refuse", "0x0113"}, nullptr, 10, false, "0x0113"},
        RefusalCase{"Duplicate", {}, nullptr, 10, true, "0x0100"},
        RefusalCase{"T2OSizeMismatch", {"--t2o-size", "32"}, nullptr, 10, false, "0x0109"},
        RefusalCase{"O2TSizeMismatch", {"--o2t-size", "4"}, nullptr, 10, false, "0x0127"},
        RefusalCase{"UnknownAssembly", {"--t2o-assembly", "100"}, nullptr, 10, false, "0x0315"},
        RefusalCase{"T2OSizeWithExpectedSize",
                    {},
                    "refuse 0x0128 18",
                    10,
                    false,
                    "extended status 0x0128 (invalid T\u2192O size), additional status 0x0012 "
                    "(expected size 18)"}),
    [](const auto& p) { return std::string(p.param.name); });

// Devices close a session on which nothing arrived for their inactivity timeout (1 s here,
// the shortest a device can be set to). The library keeps its idle session alive.
TEST(LibraryAgainstDevice, AnIdleSessionOutlivesTheDevicesInactivityTimeout) {
    Device device({"--inactivity-timeout", "1"});
    auto session = std::make_shared<SessionInfo>(device.address(), device.tcpPort());
    ConnectionManager manager;
    Received received;
    received.listen(manager.forwardOpen(session, bridgeParameters(freeUdpPort(), 10, 5000, 3)));
    serviceFor(manager, 2500ms);
    EXPECT_FALSE(device.waitEvent("session-closed ", 0ms));
    EXPECT_EQ(device.stat("sessions"), 1u);
    EXPECT_EQ(received.closes, 0);
    EXPECT_TRUE(carriesCounterPatternInOrder(received, 10));
}

// A device that closes the session right after the Forward Open and goes on producing: no
// packet is lost, and the Forward Close goes through a session registered for it.
TEST(LibraryAgainstDevice, AConnectionOutlivesTheSessionTheDeviceClosed) {
    Device device({"--close-session-after-open"});
    auto session = std::make_shared<SessionInfo>(device.address(), device.tcpPort());
    ConnectionManager manager;
    Received received;
    auto io = manager.forwardOpen(session, bridgeParameters(freeUdpPort(), 10, 5000, 3));
    received.listen(io);
    ASSERT_TRUE(device.waitEvent("session-closed "));
    ASSERT_TRUE(serviceUntil({&manager}, [&] { return received.packets.size() >= 60; }));
    EXPECT_TRUE(manager.hasOpenConnections());
    EXPECT_EQ(received.closes, 0);
    EXPECT_TRUE(carriesCounterPatternInOrder(received, 10));
    EXPECT_EQ(received.packets.front()[0], 1);  // from the device's first packet on
    manager.forwardClose(session, io);
    EXPECT_TRUE(device.waitEvent("forward-close "));
    EXPECT_EQ(device.stat("connections"), 0u);
}

// ... and one that then stops producing is noticed within the T->O time-out (160 ms here).
TEST(LibraryAgainstDevice, AConnectionWithoutSessionStillTimesOut) {
    Device device({"--close-session-after-open"});
    auto session = std::make_shared<SessionInfo>(device.address(), device.tcpPort());
    ConnectionManager manager;
    Received received;
    received.listen(manager.forwardOpen(session, bridgeParameters(freeUdpPort(), 10, 5000, 3)));
    ASSERT_TRUE(device.waitEvent("session-closed "));
    ASSERT_TRUE(serviceUntil({&manager}, [&] { return received.packets.size() >= 5; }));
    EXPECT_EQ(device.command("pause"), "ok");
    ASSERT_TRUE(serviceUntil({&manager}, [&] { return !manager.hasOpenConnections(); }));
    EXPECT_EQ(received.closes, 1);
}

TEST(LibraryAgainstDevice, UnreachableDeviceThrowsInPlainWords) {
    // An address of our own with nothing listening: the connection is refused at once.
    try {
        SessionInfo session(ownLoopbackAddress(), 44818);
        FAIL() << "session registered with nobody";
    } catch (const std::exception& e) {
        std::string what = e.what();
        EXPECT_NE(what.find("refused"), std::string::npos) << what;
    }
}

TEST(LibraryAgainstDevice, TwoManagersOnTwoPortsEachReceiveOnlyTheirOwnData) {
    // Different sizes tell the two streams apart.
    Device a({}, ownLoopbackAddress("a"));
    Device b({}, ownLoopbackAddress("b"));
    auto sessionA = std::make_shared<SessionInfo>(a.address(), a.tcpPort());
    auto sessionB = std::make_shared<SessionInfo>(b.address(), b.tcpPort());
    ConnectionManager managerA;
    ConnectionManager managerB;
    Received fromA;
    Received fromB;
    fromA.listen(managerA.forwardOpen(sessionA, bridgeParameters(freeUdpPort(), 8, 2000, 4)));
    fromB.listen(managerB.forwardOpen(sessionB, bridgeParameters(freeUdpPort(), 12, 2000, 4)));
    ASSERT_TRUE(serviceUntil({&managerA, &managerB}, [&] {
        return fromA.packets.size() >= 30 && fromB.packets.size() >= 30;
    }));
    EXPECT_TRUE(carriesCounterPatternInOrder(fromA, 8));
    EXPECT_TRUE(carriesCounterPatternInOrder(fromB, 12));
}

TEST(LibraryAgainstDevice, BusyLocalPortMakesForwardOpenThrow) {
    Device device;
    int blocker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &length), 0);
    std::unique_ptr<int, void (*)(int*)> closer(&blocker, [](int* fd) { ::close(*fd); });

    auto session = std::make_shared<SessionInfo>(device.address(), device.tcpPort());
    ConnectionManager manager;
    EXPECT_THROW(manager.forwardOpen(session, bridgeParameters(ntohs(a.sin_port), 10, 5000, 4)),
                 std::exception);
    EXPECT_FALSE(manager.hasOpenConnections());
}

}  // namespace
