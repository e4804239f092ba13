// What the bridge tells its user to change for each Forward Open refusal.
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/ConnectionSetup.h"
#include "bridge/RefusalAdvice.h"
#include "net/UdpSocket.h"

namespace {

using bridge::ConnectionChoice;
using bridge::refusalAdvice;

struct AdviceCase {
    const char* name;
    uint8_t generalStatus;
    std::vector<uint16_t> status;
    const char* advice;  // "" for none
};

class RefusalAdvice : public ::testing::TestWithParam<AdviceCase> {};

TEST_P(RefusalAdvice, SaysWhatToChangeInTheBridgesTerms) {
    const ConnectionChoice choice{4, 2, 1, 10, 2000};
    const AdviceCase& c = GetParam();
    EXPECT_EQ(refusalAdvice(c.generalStatus, c.status, choice), c.advice);
}

TEST(RefusalAdviceLarge, ADeviceWithoutTheLargeForwardOpenIsNamedWithTheStandardLimit) {
    const ConnectionChoice large{4, 2, 1, 800, 2000, true};
    EXPECT_EQ(refusalAdvice(0x08, {}, large),
              "the device does not know the Large Forward Open that t2o_size=800 needs; with its "
              "standard Forward Open t2o_size is at most 509 (511 bytes on the wire with the "
              "2-byte sequence count): check the input assembly's size in its EDS file or "
              "manual, or read a smaller input assembly");
    // A standard Forward Open refused as an unknown service has nothing to add.
    EXPECT_EQ(refusalAdvice(0x08, {}, ConnectionChoice{4, 2, 1, 10, 2000}), "");
}

TEST(RefusalAdviceLarge, ExpectedSizesOfLargeConnectionsAreAdvisedUpToOneDatagram) {
    const ConnectionChoice large{4, 2, 1, 800, 2000, true};
    const std::vector<uint16_t> fits{0x0109, 1402};
    EXPECT_EQ(refusalAdvice(0x01, fits, large),
              "pass t2o_size=1400 (the device expects 1402 bytes on the wire, which include the "
              "2-byte sequence count; t2o_size counts data bytes only)");
    const std::vector<uint16_t> tooLarge{0x0128, 1455};
    EXPECT_EQ(refusalAdvice(0x01, tooLarge, large),
              "the device expects 1455 bytes on the wire, more than one UDP datagram carries "
              "without IP fragmentation (t2o_size at most 1452): read a smaller input assembly "
              "of the device, or split its data over several");
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusalAdvice,
    ::testing::Values(
        AdviceCase{"SizeWithExpectedWireSize",
                   0x01,
                   {0x0109, 18},
                   "pass t2o_size=16 (the device expects 18 bytes on the wire, which include the "
                   "2-byte sequence count; t2o_size counts data bytes only)"},
        AdviceCase{"TtoOSizeWithExpectedWireSize",
                   0x01,
                   {0x0128, 2},
                   "pass t2o_size=0 (the device expects 2 bytes on the wire, which include the "
                   "2-byte sequence count; t2o_size counts data bytes only)"},
        AdviceCase{"SizeWithoutExpectedSize",
                   0x01,
                   {0x0128},
                   "check t2o_size=10 against the size of input assembly 1 in the device's EDS "
                   "file or manual (t2o_size counts data bytes only)"},
        AdviceCase{"SizeBelowTheSequenceCount",
                   0x01,
                   {0x0109, 1},
                   "check t2o_size=10 against the size of input assembly 1 in the device's EDS "
                   "file or manual (t2o_size counts data bytes only)"},
        AdviceCase{"HeartbeatWithoutRunIdleHeader",
                   0x01,
                   {0x0127, 2},
                   "the device wants O\u2192T heartbeat packets on o2t_assembly=2 without the "
                   "run/idle header, and the bridge always sends it: use an O\u2192T heartbeat "
                   "point that takes the run/idle header (see the device's EDS file)"},
        AdviceCase{"OutputPoint",
                   0x01,
                   {0x0127, 10},
                   "o2t_assembly=2 carries 4 bytes of output data, and the bridge opens no output "
                   "connections: use the device's heartbeat instance for input-only or "
                   "listen-only as o2t_assembly"},
        AdviceCase{"NoSuchConnectionPoint",
                   0x01,
                   {0x0315},
                   "the device has no such connection point: check the assembly instances "
                   "config_assembly=4, o2t_assembly=2, t2o_assembly=1 against its EDS file or "
                   "manual"},
        AdviceCase{"ListenOnlyWithoutOwner",
                   0x01,
                   {0x0119},
                   "t2o_assembly=1 is opened listen-only: it needs an owner connection (exclusive "
                   "owner or input-only, from another originator) to the same input first"},
        AdviceCase{"RpiNotSupported",
                   0x01,
                   {0x0111},
                   "the device does not support rpi=2000 microseconds: choose an RPI in the range "
                   "of its EDS file or manual"},
        AdviceCase{"UnknownExtendedStatus", 0x01, {0x0999}, ""},
        AdviceCase{"NoExtendedStatus", 0x01, {}, ""},
        AdviceCase{"OtherGeneralStatus", 0x08, {0x0315}, ""}),
    [](const auto& p) { return std::string(p.param.name); });

// The local port for the device's data, when it cannot be bound.
TEST(OpenFailureText, ABusyOrPrivilegedLocalPortNamesTheBridgesPortArgument) {
    const ConnectionChoice choice{4, 2, 1, 10, 2000};
    const auto busy = eipScanner::net::UdpSocket::bind(0);
    const uint16_t port = busy.localPort();
    try {
        (void)eipScanner::net::UdpSocket::bind(port);
        FAIL() << "a bound port was bound again";
    } catch (const eipScanner::net::PortUnavailable& e) {
        EXPECT_EQ(bridge::openFailureText(e, choice),
                  "cannot bind local UDP port " + std::to_string(port) +
                      ": Address already in use - another program or bridge receives on it: "
                      "give this device a `port` of its own");
    }
    EXPECT_EQ(bridge::openFailureText(eipScanner::net::PortUnavailable(80, EACCES), choice),
              "cannot bind local UDP port 80: Permission denied - ports below 1024 need "
              "privileges: choose a `port` of 1024 or above");
    // Nothing to add for other errors.
    EXPECT_EQ(bridge::openFailureText(eipScanner::net::PortUnavailable(2222, ENOBUFS), choice),
              "cannot bind local UDP port 2222: No buffer space available");
    EXPECT_EQ(bridge::openFailureText(std::runtime_error("no route to host"), choice),
              "no route to host");
}

}  // namespace
