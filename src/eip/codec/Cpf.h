// The Common Packet Format (EtherNet/IP Vol. 2, 2-6): an item count, then items of
// type u16, length u16 and data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/ByteReader.h"
#include "codec/Decode.h"

namespace eipScanner::codec {

// Item type IDs (Vol. 2, Table 2-6.3).
inline constexpr uint16_t kItemNullAddress = 0x0000;
inline constexpr uint16_t kItemConnectedAddress = 0x00A1;
inline constexpr uint16_t kItemConnectedData = 0x00B1;
inline constexpr uint16_t kItemUnconnectedData = 0x00B2;
inline constexpr uint16_t kItemSocketAddressOtoT = 0x8000;
inline constexpr uint16_t kItemSocketAddressTtoO = 0x8001;
inline constexpr uint16_t kItemSequencedAddress = 0x8002;

inline constexpr size_t kCpfItemHeaderSize = 4;
// We never send or expect more than a handful of items; a longer list is hostile.
inline constexpr size_t kMaxCpfItems = 8;

struct CpfItem {
    uint16_t type = 0;
    std::span<const uint8_t> data;  // a view into the decoded bytes
};

struct CpfList {
    std::array<CpfItem, kMaxCpfItems> items{};
    size_t count = 0;
    size_t uncountedBytes = 0;  // after the last counted item, left undecoded

    // The first item of `type`, or nullptr.
    [[nodiscard]] const CpfItem* find(uint16_t type) const noexcept;
};

// Decodes the items the list counts. Bytes after the last counted item are left
// undecoded and counted in uncountedBytes: some targets echo the originator's socket
// address item in a refusal without counting it, and nothing after the counted items
// can change what they say. incomplete: the bytes end inside a counted item;
// malformed: more than kMaxCpfItems items.
DecodeResult decodeCpf(std::span<const uint8_t> bytes, CpfList& out) noexcept;

// Appends one item's header and data.
void writeCpfItem(ByteWriter& writer, uint16_t type, std::span<const uint8_t> data) noexcept;

// Socket address items 0x8000/0x8001 (Vol. 2, 2-6.3.2): sockaddr_in fields, big-endian.
inline constexpr size_t kSocketAddressItemLength = 16;
inline constexpr uint16_t kAddressFamilyInet = 2;  // AF_INET

struct SocketAddress {
    uint16_t port = 0;     // host byte order
    uint32_t address = 0;  // IPv4, host byte order; 0 = the sender's address

    bool operator==(const SocketAddress&) const = default;
};

// Decodes the 16 data bytes of a socket address item: family 2, port, address, 8 zeros.
DecodeResult decodeSocketAddress(std::span<const uint8_t> data, SocketAddress& out) noexcept;
std::array<uint8_t, kSocketAddressItemLength> encodeSocketAddress(
    const SocketAddress& address) noexcept;

}  // namespace eipScanner::codec
