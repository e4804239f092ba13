// CIP Message Router framing (CIP Vol. 1, 2-4) and the Connection Manager's
// Forward_Open and Forward_Close services (CIP Vol. 1, 3-5.4.1 and 3-5.4.2), carried as
// unconnected data in SendRRData (EtherNet/IP Vol. 2, 2-6.2).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ConnectionParameters.h"
#include "codec/Cpf.h"
#include "codec/Decode.h"

namespace eipScanner::codec {

// Service codes (CIP Vol. 1, Table 3-5.4) and the reply bit (2-4.2).
inline constexpr uint8_t kServiceForwardOpen = 0x54;
inline constexpr uint8_t kServiceLargeForwardOpen = 0x5B;
inline constexpr uint8_t kServiceForwardClose = 0x4E;
inline constexpr uint8_t kReplyServiceBit = 0x80;

// Request path of the Connection Manager object, class 0x06 instance 1, as 8-bit
// logical segments (CIP Vol. 1, C-1.4.2): 20 06 24 01.
inline constexpr uint8_t kConnectionManagerPath[] = {0x20, 0x06, 0x24, 0x01};

// Network connection parameters (CIP Vol. 1, 3-5.4.1.1): the 16-bit form of a Forward Open
// has the size in bits 0-8; the 32-bit form of a Large Forward Open has the same flags
// 16 bits higher and the size in bits 0-15.
inline constexpr uint16_t kConnectionSizeMask = 0x01FF;
inline constexpr uint32_t kLargeConnectionSizeMask = 0xFFFF;
inline constexpr uint32_t kMaxConnectionSize = kMaxStandardConnectionSize;
// The connection size in a parameters field of either form.
constexpr uint32_t connectionSize(uint32_t parameters, bool large) noexcept {
    return parameters & (large ? kLargeConnectionSizeMask : uint32_t{kConnectionSizeMask});
}
// Transport class in bits 0-3 of the transport type/trigger byte (CIP Vol. 1, 3-4.4.3).
inline constexpr uint8_t kTransportClassMask = 0x0F;
inline constexpr uint8_t kTransportClass1 = 1;
// What a Class 1 packet carries before its data (CIP Vol. 1, 3-4.4.3.3 and
// EtherNet/IP Vol. 2, 3-6.1): the 16-bit sequence count, and where the real-time
// format says so the 32-bit run/idle header.
inline constexpr uint32_t kSequenceCountSize = 2;
inline constexpr uint32_t kRunIdleHeaderSize = 4;
inline constexpr uint8_t kMaxTimeoutMultiplier = 7;

// Size of the fixed part of the Forward Open request data before the path (a Large
// Forward Open's two parameter fields are 2 bytes longer each).
inline constexpr size_t kForwardOpenFixedSize = 36;
inline constexpr size_t kLargeForwardOpenFixedSize = 40;
inline constexpr size_t kForwardCloseFixedSize = 12;
inline constexpr size_t kForwardOpenReplySize = 26;
inline constexpr size_t kForwardCloseReplySize = 10;
inline constexpr size_t kMaxPathWords = 255;

// The Forward_Open or Large_Forward_Open request data as it goes on the wire.
struct ForwardOpenRequest {
    bool large = false;  // service 0x5B with 32-bit network connection parameters
    uint8_t priorityTimeTick = 0;
    uint8_t timeoutTicks = 0;
    uint32_t o2tConnectionId = 0;
    uint32_t t2oConnectionId = 0;
    uint16_t connectionSerialNumber = 0;
    uint16_t originatorVendorId = 0;
    uint32_t originatorSerialNumber = 0;
    uint8_t connectionTimeoutMultiplier = 0;
    uint32_t o2tRpi = 0;
    uint32_t o2tParameters = 0;  // 16 bits wide unless large
    uint32_t t2oRpi = 0;
    uint32_t t2oParameters = 0;
    uint8_t transportTypeTrigger = 0;
    std::vector<uint8_t> connectionPath;  // its size in words is written before it

    bool operator==(const ForwardOpenRequest&) const = default;
};

// The request for a record: its values as given, plus the Class 1 additions to both
// connection sizes and the path size; `large` makes it a Large Forward Open, whose record
// holds 32-bit parameters. Throws std::invalid_argument for a record that cannot make a
// valid request (RPI 0, multiplier above 7, a size that does not fit 511 bytes, or for a
// large one kMaxUnfragmentedConnectionSize, parameters wider than 16 bits in a standard
// one, an empty or odd path, a path size that contradicts it).
ForwardOpenRequest makeForwardOpenRequest(const ConnectionParameters& record, bool large = false);

// The Message Router request: service 0x54 (0x5B when large), path 20 06 24 01, request
// data. Decoding takes either service.
std::vector<uint8_t> encodeForwardOpenRequest(const ForwardOpenRequest& request);
DecodeResult decodeForwardOpenRequest(std::span<const uint8_t> message, ForwardOpenRequest& out);

struct ForwardCloseRequest {
    uint8_t priorityTimeTick = 0;
    uint8_t timeoutTicks = 0;
    uint16_t connectionSerialNumber = 0;
    uint16_t originatorVendorId = 0;
    uint32_t originatorSerialNumber = 0;
    std::vector<uint8_t> connectionPath;

    bool operator==(const ForwardCloseRequest&) const = default;
};

std::vector<uint8_t> encodeForwardCloseRequest(const ForwardCloseRequest& request);
DecodeResult decodeForwardCloseRequest(std::span<const uint8_t> message, ForwardCloseRequest& out);

// A Message Router reply (CIP Vol. 1, 2-4.2): reply service, reserved, general status,
// additional status size in words, the words, then the service's reply data.
struct CipReply {
    uint8_t service = 0;  // without the reply bit
    uint8_t generalStatus = 0;
    std::vector<uint16_t> additionalStatus;  // at most 255 words
    std::span<const uint8_t> data;           // a view into the decoded bytes

    bool operator==(const CipReply& other) const {
        return service == other.service && generalStatus == other.generalStatus &&
               additionalStatus == other.additionalStatus &&
               std::equal(data.begin(), data.end(), other.data.begin(), other.data.end());
    }
};

DecodeResult decodeCipReply(std::span<const uint8_t> message, CipReply& out);
std::vector<uint8_t> encodeCipReply(uint8_t service, uint8_t generalStatus,
                                    std::span<const uint16_t> additionalStatus,
                                    std::span<const uint8_t> data);

// Successful Forward_Open reply data (CIP Vol. 1, Table 3-5.19).
struct ForwardOpenReply {
    uint32_t o2tConnectionId = 0;
    uint32_t t2oConnectionId = 0;
    uint16_t connectionSerialNumber = 0;
    uint16_t originatorVendorId = 0;
    uint32_t originatorSerialNumber = 0;
    uint32_t o2tApi = 0;  // actual packet interval, microseconds
    uint32_t t2oApi = 0;
    std::vector<uint8_t> applicationReply;

    bool operator==(const ForwardOpenReply&) const = default;
};

DecodeResult decodeForwardOpenReplyData(std::span<const uint8_t> data, ForwardOpenReply& out);
std::vector<uint8_t> encodeForwardOpenReplyData(const ForwardOpenReply& reply);

// Successful Forward_Close reply data (CIP Vol. 1, Table 3-5.21).
struct ForwardCloseReply {
    uint16_t connectionSerialNumber = 0;
    uint16_t originatorVendorId = 0;
    uint32_t originatorSerialNumber = 0;
    std::vector<uint8_t> applicationReply;

    bool operator==(const ForwardCloseReply&) const = default;
};

DecodeResult decodeForwardCloseReplyData(std::span<const uint8_t> data, ForwardCloseReply& out);
std::vector<uint8_t> encodeForwardCloseReplyData(const ForwardCloseReply& reply);

// The CPF list of an unconnected request: null address item, unconnected data item with
// the Message Router request, and, when given, a T->O socket address item.
std::vector<uint8_t> encodeUnconnectedCpf(std::span<const uint8_t> request,
                                          std::optional<SocketAddress> t2oAddress);

// The parts of an unconnected reply's CPF list we use.
struct UnconnectedReply {
    std::span<const uint8_t> message;         // the unconnected data item
    std::optional<SocketAddress> o2tAddress;  // a 0x8000 item, if present
    std::optional<SocketAddress> t2oAddress;  // a 0x8001 item, if present
    size_t uncountedBytes = 0;                // after the last counted CPF item, ignored
};

// malformed: no unconnected data item, a wrong address item, a bad socket address item.
DecodeResult decodeUnconnectedReply(std::span<const uint8_t> cpf, UnconnectedReply& out);

}  // namespace eipScanner::codec
