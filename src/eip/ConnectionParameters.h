// The values of one CIP Forward Open request (CIP Vol. 1, 3-5.4.1.1), plus what the
// originator needs to run the connection afterwards.
#pragma once

#include <cstdint>
#include <vector>

namespace eipScanner {

// Largest connection sizes on the wire, counting what Class 1 adds (the 2-byte sequence
// count and, where a direction has one, the 4-byte run/idle header).
// A Forward_Open's size field has 9 bits (CIP Vol. 1, 3-5.4.1.1).
inline constexpr uint32_t kMaxStandardConnectionSize = 511;
// A Large_Forward_Open's has 16 (CIP Vol. 1, 3-5.4.1.1, 32-bit network connection
// parameters); this library keeps every I/O datagram within one unfragmented IPv4
// datagram on Ethernet: 1500 bytes of MTU, less 20 of IPv4 header and 8 of UDP header,
// is 1472 bytes of UDP payload, less 18 of CPF framing (item count, the 0x8002 item with
// its header, the 0x00B1 item header; EtherNet/IP Vol. 2, 2-6.3) leaves 1454.
inline constexpr uint32_t kEthernetMtu = 1500;
inline constexpr uint32_t kMaxUdpPayload = kEthernetMtu - 20 - 8;
inline constexpr uint32_t kIoDatagramFraming = 18;
inline constexpr uint32_t kMaxUnfragmentedConnectionSize = kMaxUdpPayload - kIoDatagramFraming;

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
    // The 16-bit word of a Forward Open, or the 32-bit field of a Large Forward Open (the
    // same flags 16 bits higher, the size in bits 0-15); the size excludes what Class 1 adds.
    uint32_t o2tNetworkConnectionParams = 0;
    uint32_t t2oRPI = 0;                      // microseconds
    uint32_t t2oNetworkConnectionParams = 0;  // as o2tNetworkConnectionParams
    uint8_t transportTypeTrigger = 0;
    uint8_t connectionPathSize = 0;  // words; 0: derived from connectionPath
    bool o2tRealTimeFormat = false;  // O->T packets carry the 32-bit run/idle header
    bool t2oRealTimeFormat = false;  // T->O packets carry the 32-bit run/idle header
    std::vector<uint8_t> connectionPath;
    uint16_t t2oPort = 2222;  // local UDP port on which this connection's T->O data arrives
};

}  // namespace eipScanner
