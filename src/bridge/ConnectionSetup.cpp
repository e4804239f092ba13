#include "bridge/ConnectionSetup.h"

#include <cerrno>
#include <stdexcept>

#include "CipError.h"
#include "net/UdpSocket.h"

namespace bridge {

namespace {

constexpr uint16_t kOriginatorVendorId = 0x0156;
constexpr uint32_t kOriginatorSerialNumber = 0x12345;
// Network connection parameters (CIP Vol. 1, 3-5.4.1.1): point-to-point (2 << 13),
// scheduled priority (2 << 10), fixed size, size in bits 0-8.
constexpr uint32_t kNetworkConnectionParams = 0x4800;
// Transport class 1, cyclic trigger, client direction.
constexpr uint8_t kTransportClass1Cyclic = 0x01;
// Logical segments with 8-bit values (CIP Vol. 1, C-1.4.2).
constexpr uint8_t kSegmentClassId = 0x20;
constexpr uint8_t kSegmentInstanceId = 0x24;
constexpr uint8_t kSegmentConnectionPoint = 0x2C;
constexpr uint8_t kAssemblyClass = 0x04;
// The size on the wire counts the 2-byte sequence count. Up to 509 data bytes fit the
// 9-bit size of a standard Forward Open; above that the Large Forward Open carries the
// size, up to what one UDP datagram holds without IP fragmentation on Ethernet.
constexpr uint32_t kSequenceCount = 2;
constexpr uint32_t kMaxStandardT2oSize = eipScanner::kMaxStandardConnectionSize - kSequenceCount;
constexpr uint32_t kMaxT2oSize = eipScanner::kMaxUnfragmentedConnectionSize - kSequenceCount;

}  // namespace

void checkT2oSize(uint16_t t2oSize) {
    if (t2oSize > kMaxT2oSize) {
        throw std::invalid_argument(
            "t2o_size " + std::to_string(t2oSize) + " is above " + std::to_string(kMaxT2oSize) +
            ", the largest T\u2192O data size one UDP datagram carries without IP "
            "fragmentation on Ethernet (1500-byte MTU: 1472 bytes of UDP payload, of "
            "which 18 are I/O framing and 2 the sequence count)");
    }
}

bool largeForwardOpen(uint16_t t2oSize) noexcept {
    return t2oSize > kMaxStandardT2oSize;
}

eipScanner::ConnectionParameters connectionParameters(const ConnectionArguments& arguments) {
    const ConnectionChoice& c = arguments.choice;
    // Flags in the high half of a Large Forward Open's 32-bit parameters.
    const uint32_t networkParams =
        largeForwardOpen(c.t2oSize) ? kNetworkConnectionParams << 16 : kNetworkConnectionParams;
    eipScanner::ConnectionParameters parameters;
    parameters.priorityTimeTick = 0;
    parameters.timeoutTicks = 0;
    parameters.o2tNetworkConnectionId = 0;
    parameters.t2oNetworkConnectionId = 0;
    parameters.connectionSerialNumber = 0;
    parameters.originatorVendorId = kOriginatorVendorId;
    parameters.originatorSerialNumber = kOriginatorSerialNumber;
    parameters.connectionTimeoutMultiplier = arguments.timeoutMultiplier;
    parameters.o2tRPI = c.rpi;
    parameters.o2tNetworkConnectionParams = networkParams;
    parameters.t2oRPI = c.rpi;
    parameters.t2oNetworkConnectionParams = networkParams | c.t2oSize;
    parameters.transportTypeTrigger = kTransportClass1Cyclic;
    parameters.connectionPathSize = 0;
    parameters.o2tRealTimeFormat = true;
    parameters.t2oRealTimeFormat = false;
    parameters.connectionPath = {
        kSegmentClassId,         kAssemblyClass, kSegmentInstanceId,      c.configAssembly,
        kSegmentConnectionPoint, c.o2tAssembly,  kSegmentConnectionPoint, c.t2oAssembly};
    parameters.t2oPort = arguments.localPort;
    return parameters;
}

std::string openFailureText(const std::exception& error, const ConnectionChoice& choice) {
    if (const auto* port = dynamic_cast<const eipScanner::net::PortUnavailable*>(&error)) {
        // The local port for the device's data, in the bridge's own terms.
        if (port->error() == EADDRINUSE) {
            return std::string(error.what()) +
                   " - another program or bridge receives on it: give this device a `port` "
                   "of its own";
        }
        if (port->error() == EACCES) {
            return std::string(error.what()) +
                   " - ports below 1024 need privileges: choose a `port` of 1024 or above";
        }
        return error.what();
    }
    const auto* refusal = dynamic_cast<const eipScanner::CipError*>(&error);
    if (refusal == nullptr) {
        return error.what();
    }
    // The device's refusal, and what to change in the bridge's own arguments.
    const std::string advice =
        refusalAdvice(refusal->generalStatus(), refusal->additionalStatus(), choice);
    return std::string(error.what()) + (advice.empty() ? "" : " - ") + advice;
}

}  // namespace bridge
