#include "bridge/RefusalAdvice.h"

#include "ConnectionParameters.h"

namespace bridge {

namespace {

// What Class 1 adds to the data on the wire (the device's expected sizes count it): the
// 2-byte sequence count, and in the bridge's O->T packets the 4-byte run/idle header.
constexpr int kSequenceCountSize = 2;
constexpr int kO2tHeartbeatSize = 6;
constexpr int kMaxT2oSize =
    static_cast<int>(eipScanner::kMaxUnfragmentedConnectionSize) - kSequenceCountSize;

std::string assemblies(const ConnectionChoice& c) {
    return "config_assembly=" + std::to_string(c.configAssembly) +
           ", o2t_assembly=" + std::to_string(c.o2tAssembly) +
           ", t2o_assembly=" + std::to_string(c.t2oAssembly);
}

// `expected`: the size the device expects on the wire, or -1 when its reply has none.
std::string t2oSizeAdvice(int expected, const ConnectionChoice& c) {
    if (expected - kSequenceCountSize > kMaxT2oSize) {
        return "the device expects " + std::to_string(expected) +
               " bytes on the wire, more than one UDP datagram carries without IP "
               "fragmentation (t2o_size at most " +
               std::to_string(kMaxT2oSize) +
               "): read a smaller input assembly of the device, or split its data over several";
    }
    if (expected >= kSequenceCountSize) {
        return "pass t2o_size=" + std::to_string(expected - kSequenceCountSize) +
               " (the device expects " + std::to_string(expected) +
               " bytes on the wire, which include the 2-byte sequence count; t2o_size counts "
               "data bytes only)";
    }
    return "check t2o_size=" + std::to_string(c.t2oSize) + " against the size of input assembly " +
           std::to_string(c.t2oAssembly) +
           " in the device's EDS file or manual (t2o_size counts data bytes only)";
}

std::string o2tSizeAdvice(int expected, const ConnectionChoice& c) {
    const std::string point = "o2t_assembly=" + std::to_string(c.o2tAssembly);
    if (expected > kO2tHeartbeatSize) {
        return point + " carries " + std::to_string(expected - kO2tHeartbeatSize) +
               " bytes of output data, and the bridge opens no output connections: use the "
               "device's heartbeat instance for input-only or listen-only as o2t_assembly";
    }
    return "the device wants O\u2192T heartbeat packets on " + point +
           " without the run/idle header, and the bridge always sends it: use an O\u2192T "
           "heartbeat point that takes the run/idle header (see the device's EDS file)";
}

}  // namespace

std::string refusalAdvice(uint8_t generalStatus, std::span<const uint16_t> additionalStatus,
                          const ConnectionChoice& choice) {
    if (generalStatus == 0x08 && choice.large) {
        return "the device does not know the Large Forward Open that t2o_size=" +
               std::to_string(choice.t2oSize) +
               " needs; with its standard Forward Open t2o_size is at most 509 (511 bytes on "
               "the wire with the 2-byte sequence count): check the input assembly's size in "
               "its EDS file or manual, or read a smaller input assembly";
    }
    if (generalStatus != 0x01 || additionalStatus.empty()) {
        return {};
    }
    const int expected = additionalStatus.size() > 1 ? int{additionalStatus[1]} : -1;
    switch (additionalStatus[0]) {
        case 0x0100:
            return "another connection holds this connection point (another originator, or "
                   "a previous run of this bridge the device has not timed out yet): stop it, "
                   "or wait for its time-out";
        case 0x0106:
            return "another originator owns this connection point: stop it, or open the "
                   "device's listen-only point instead";
        case 0x0108:
            return "the device refuses a point-to-point, scheduled connection with these "
                   "parameters; check the connection points " +
                   assemblies(choice) + " in its EDS file or manual";
        case 0x0109:
        case 0x0128:
            return t2oSizeAdvice(expected, choice);
        case 0x0111:
            return "the device does not support rpi=" + std::to_string(choice.rpi) +
                   " microseconds: choose an RPI in the range of its EDS file or manual";
        case 0x0113:
        case 0x011A:
            return "the device has no free connections: close other originators' connections, "
                   "or wait for stale ones to time out";
        case 0x0117:
        case 0x0315:
            return "the device has no such connection point: check the assembly instances " +
                   assemblies(choice) + " against its EDS file or manual";
        case 0x0118:
            return "check config_assembly=" + std::to_string(choice.configAssembly) +
                   " against the device's EDS file or manual";
        case 0x0119:
            return "t2o_assembly=" + std::to_string(choice.t2oAssembly) +
                   " is opened listen-only: it needs an owner connection (exclusive owner or "
                   "input-only, from another originator) to the same input first";
        case 0x0127:
            return o2tSizeAdvice(expected, choice);
        default:
            return {};
    }
}

}  // namespace bridge
