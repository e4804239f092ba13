// Class 1 implicit I/O datagrams on UDP (EtherNet/IP Vol. 2, 2-6.3 and 3-6.1): a CPF
// list of a sequenced address item (connection ID, encapsulation sequence number) and a
// connected data item (16-bit CIP sequence count, the 32-bit run/idle header where the
// direction's real-time format has one, then the application data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ConnectionParameters.h"
#include "codec/Decode.h"

namespace eipScanner::codec {

inline constexpr size_t kSequencedAddressLength = 8;
// Count, two item headers, the sequenced address, and the 16-bit sequence count.
inline constexpr size_t kIoDatagramMinSize = 2 + 4 + kSequencedAddressLength + 4 + 2;
// Run/idle header bit 0: 1 = run (CIP Vol. 1, 3-6.1, 32-bit header format).
inline constexpr uint32_t kRunIdleRun = 0x00000001;
// The CPF framing in front of the connected data: count, two item headers, the sequenced
// address (kIoDatagramFraming of ConnectionParameters.h).
inline constexpr size_t kIoDatagramFramingSize = 2 + 4 + kSequencedAddressLength + 4;
static_assert(kIoDatagramFramingSize == kIoDatagramFraming);
// The datagram of a connection of `connectionSize` bytes on the wire (which include the
// sequence count and run/idle header).
constexpr size_t ioDatagramSize(size_t connectionSize) noexcept {
    return kIoDatagramFramingSize + connectionSize;
}
// The largest datagram a connection can carry: one unfragmented UDP datagram on Ethernet.
inline constexpr size_t kMaxIoDatagramSize = ioDatagramSize(kMaxUnfragmentedConnectionSize);

struct IoDatagram {
    uint32_t connectionId = 0;
    uint32_t encapsulationSequence = 0;
    uint16_t cipSequence = 0;
    uint32_t runIdleHeader = 0;     // 0 when the direction has no real-time header
    std::span<const uint8_t> data;  // a view into the decoded bytes

    bool operator==(const IoDatagram& other) const noexcept;
};

// Decodes one whole datagram; `hasRunIdleHeader` tells whether the connected data item
// carries the 32-bit header. incomplete: the datagram is truncated; malformed: another
// item count or item type, a sequenced address item that is not 8 bytes, or bytes left.
DecodeResult decodeIoDatagram(std::span<const uint8_t> bytes, bool hasRunIdleHeader,
                              IoDatagram& out) noexcept;

// Writes a datagram into `out`; returns its size, or 0 when it does not fit.
size_t encodeIoDatagram(const IoDatagram& datagram, bool hasRunIdleHeader,
                        std::span<uint8_t> out) noexcept;

// Serial-number arithmetic (RFC 1982) on 32-bit counters: true when `candidate` comes
// after `last`, also across the wrap from 0xFFFFFFFF to 0.
constexpr bool sequenceIsNewer(uint32_t candidate, uint32_t last) noexcept {
    const uint32_t distance = candidate - last;
    return distance != 0 && distance < 0x80000000U;
}

// The receive side of one connection: accepts a datagram only from the device's IPv4
// address, for this connection's T->O ID, well formed, and newer than the last one.
class TtoOFilter {
public:
    enum class Verdict { accepted, wrongSource, otherConnection, malformed, stale };

    TtoOFilter(uint32_t deviceAddress, uint32_t connectionId, bool hasRunIdleHeader) noexcept
        : deviceAddress_(deviceAddress), connectionId_(connectionId), runIdle_(hasRunIdleHeader) {}

    // `sourceAddress` in host byte order. On accepted, `out` holds the datagram.
    Verdict accept(uint32_t sourceAddress, std::span<const uint8_t> bytes,
                   IoDatagram& out) noexcept;

private:
    uint32_t deviceAddress_;
    uint32_t connectionId_;
    bool runIdle_;
    bool seenAny_ = false;
    uint32_t lastSequence_ = 0;
};

}  // namespace eipScanner::codec
