// ListIdentity (EtherNet/IP Vol. 2, 2-4.2): the request an originator sends, by UDP
// broadcast or unicast or on TCP, to find the devices on a network, and the CIP Identity
// item (type 0x0C, Vol. 2, Table 2-4.4) each device answers with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "codec/Cpf.h"
#include "codec/Decode.h"
#include "codec/Encapsulation.h"

namespace eipScanner::codec {

inline constexpr uint16_t kCommandListIdentity = 0x0063;
inline constexpr uint16_t kItemCipIdentity = 0x000C;
// The encapsulation port, for TCP and for UDP (Vol. 2, 2-2).
inline constexpr uint16_t kEncapsulationPort = 44818;
// Fixed part of the identity item before the product name: version, socket address,
// vendor, device type, product code, revision, status, serial number, name length.
inline constexpr size_t kIdentityFixedSize =
    2 + kSocketAddressItemLength + 2 + 2 + 2 + 2 + 2 + 4 + 1;

// The request: a bare header, no data. A target that receives it by broadcast delays its
// reply by a random time up to the maximum response delay, in milliseconds, that the
// first two bytes of the sender context carry (little-endian), so that the replies of
// many devices do not arrive at once. The rest of the context is echoed; `tag` fills it.
std::array<uint8_t, kEncapsulationHeaderSize> encodeListIdentityRequest(uint16_t maxDelayMs,
                                                                        uint64_t tag = 0) noexcept;

// The Identity object's attributes as a ListIdentity reply carries them.
struct CipIdentity {
    uint16_t protocolVersion = 0;  // of the encapsulation protocol
    SocketAddress socketAddress;   // where the device takes TCP and UDP; often 0.0.0.0
    uint16_t vendorId = 0;
    uint16_t deviceType = 0;
    uint16_t productCode = 0;
    uint8_t revisionMajor = 0;
    uint8_t revisionMinor = 0;
    uint16_t status = 0;
    uint32_t serialNumber = 0;
    std::string productName;  // the SHORT_STRING's bytes as sent, at most 255
    uint8_t state = 0;
    size_t extraBytes = 0;  // after the state: fields of later revisions, not decoded

    bool operator==(const CipIdentity&) const = default;
};

struct ListIdentityReply {
    EncapsulationHeader header;
    std::vector<CipIdentity> identities;  // one per identity item, at most kMaxCpfItems
    size_t otherItems = 0;                // items of other types, skipped
};

// Decodes one whole reply message (header and data, as one UDP datagram or one TCP
// message): the command must be ListIdentity, the status success, the length exactly the
// data, and each identity item whole. incomplete: the bytes end early; malformed: anything
// else (the reason names it). Never allocates more than the input's size.
DecodeResult decodeListIdentityReply(std::span<const uint8_t> message, ListIdentityReply& out);

// A ListIdentity reply message with `header`'s session, status and context and these
// identities (for tests and the fuzzer's round trip); each product name is cut to 255
// bytes, extra bytes are written as zeros.
std::vector<uint8_t> encodeListIdentityReply(const EncapsulationHeader& header,
                                             std::span<const CipIdentity> identities);

}  // namespace eipScanner::codec
