// The values of one CIP Forward Open request (CIP Vol. 1, 3-5.4.1.1), plus what the
// originator needs to run the connection afterwards.
#pragma once

#include <cstdint>
#include <vector>

namespace eipScanner {

struct ConnectionParameters {
    uint8_t priorityTimeTick = 0;
    uint8_t timeoutTicks = 0;
    uint32_t o2tNetworkConnectionId = 0;  // the target's choice; replaced by the reply
    uint32_t t2oNetworkConnectionId = 0;  // 0: the originator proposes one of its own
    uint16_t connectionSerialNumber = 0;  // 0: a fresh serial number for every Forward Open
    uint16_t originatorVendorId = 0;
    uint32_t originatorSerialNumber = 0;
    uint8_t connectionTimeoutMultiplier = 0;  // time-out = (4 << multiplier) x RPI
    uint32_t o2tRPI = 0;                      // microseconds
    uint32_t o2tNetworkConnectionParams = 0;  // 16-bit word; size excludes what Class 1 adds
    uint32_t t2oRPI = 0;                      // microseconds
    uint32_t t2oNetworkConnectionParams = 0;  // 16-bit word; size excludes what Class 1 adds
    uint8_t transportTypeTrigger = 0;
    uint8_t connectionPathSize = 0;  // words; 0: derived from connectionPath
    bool o2tRealTimeFormat = false;  // O->T packets carry the 32-bit run/idle header
    bool t2oRealTimeFormat = false;  // T->O packets carry the 32-bit run/idle header
    std::vector<uint8_t> connectionPath;
    uint16_t t2oPort = 2222;  // local UDP port on which this connection's T->O data arrives
};

}  // namespace eipScanner
