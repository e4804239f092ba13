#include "codec/ListIdentity.h"

#include <algorithm>

#include "codec/ByteReader.h"

namespace eipScanner::codec {

namespace {

DecodeResult decodeIdentity(std::span<const uint8_t> item, CipIdentity& out) {
    ByteReader reader(item);
    CipIdentity identity;
    std::span<const uint8_t> address;
    uint8_t nameLength = 0;
    if (!reader.u16(identity.protocolVersion) || !reader.bytes(kSocketAddressItemLength, address) ||
        !reader.u16(identity.vendorId) || !reader.u16(identity.deviceType) ||
        !reader.u16(identity.productCode) || !reader.u8(identity.revisionMajor) ||
        !reader.u8(identity.revisionMinor) || !reader.u16(identity.status) ||
        !reader.u32(identity.serialNumber) || !reader.u8(nameLength)) {
        return DecodeResult::malformed("identity item shorter than its fixed fields");
    }
    if (const DecodeResult result = decodeSocketAddress(address, identity.socketAddress);
        !result.ok()) {
        return DecodeResult::malformed("identity item with a socket address not of AF_INET");
    }
    std::span<const uint8_t> name;
    if (!reader.bytes(nameLength, name)) {
        return DecodeResult::malformed("product name longer than the identity item");
    }
    if (!reader.u8(identity.state)) {
        return DecodeResult::malformed("identity item ends before its state byte");
    }
    identity.productName.assign(name.begin(), name.end());
    identity.extraBytes = reader.remaining();
    out = std::move(identity);
    return DecodeResult::success();
}

}  // namespace

std::array<uint8_t, kEncapsulationHeaderSize> encodeListIdentityRequest(uint16_t maxDelayMs,
                                                                        uint64_t tag) noexcept {
    EncapsulationHeader header;
    header.command = kCommandListIdentity;
    header.senderContext[0] = static_cast<uint8_t>(maxDelayMs);
    header.senderContext[1] = static_cast<uint8_t>(maxDelayMs >> 8);
    for (size_t i = 2; i < header.senderContext.size(); ++i) {
        header.senderContext[i] = static_cast<uint8_t>(tag >> (8 * (i - 2)));
    }
    std::array<uint8_t, kEncapsulationHeaderSize> message{};
    encodeEncapsulationHeader(header, message);
    return message;
}

DecodeResult decodeListIdentityReply(std::span<const uint8_t> message, ListIdentityReply& out) {
    EncapsulationHeader header;
    if (const DecodeResult result = decodeEncapsulationHeader(message, header); !result.ok()) {
        return result;
    }
    if (header.command != kCommandListIdentity) {
        return DecodeResult::malformed("not a ListIdentity reply");
    }
    if (header.status != kEncapsulationSuccess) {
        return DecodeResult::malformed("ListIdentity reply with an error status");
    }
    const std::span<const uint8_t> data = message.subspan(kEncapsulationHeaderSize);
    if (data.size() < header.length) {
        return DecodeResult::incomplete("ListIdentity reply shorter than its length field");
    }
    if (data.size() > header.length) {
        return DecodeResult::malformed("bytes after the ListIdentity reply's length");
    }
    CpfList list;
    if (const DecodeResult result = decodeCpf(data, list); !result.ok()) {
        return DecodeResult::malformed(result.reason);
    }
    if (list.uncountedBytes != 0) {
        return DecodeResult::malformed("bytes after the ListIdentity reply's last item");
    }
    ListIdentityReply reply;
    reply.header = header;
    for (size_t i = 0; i < list.count; ++i) {
        if (list.items[i].type != kItemCipIdentity) {
            ++reply.otherItems;
            continue;
        }
        CipIdentity identity;
        if (const DecodeResult result = decodeIdentity(list.items[i].data, identity);
            !result.ok()) {
            return result;
        }
        reply.identities.push_back(std::move(identity));
    }
    if (reply.identities.empty()) {
        return DecodeResult::malformed("ListIdentity reply without an identity item");
    }
    out = std::move(reply);
    return DecodeResult::success();
}

std::vector<uint8_t> encodeListIdentityReply(const EncapsulationHeader& header,
                                             std::span<const CipIdentity> identities) {
    std::vector<uint8_t> data(2);
    const size_t count = std::min(identities.size(), kMaxCpfItems);
    for (size_t i = 0; i < count; ++i) {
        const CipIdentity& identity = identities[i];
        const size_t nameLength = std::min<size_t>(identity.productName.size(), 255);
        std::vector<uint8_t> item(kIdentityFixedSize + nameLength + 1 + identity.extraBytes);
        ByteWriter writer(item);
        writer.u16(identity.protocolVersion);
        writer.bytes(encodeSocketAddress(identity.socketAddress));
        writer.u16(identity.vendorId);
        writer.u16(identity.deviceType);
        writer.u16(identity.productCode);
        writer.u8(identity.revisionMajor);
        writer.u8(identity.revisionMinor);
        writer.u16(identity.status);
        writer.u32(identity.serialNumber);
        writer.u8(static_cast<uint8_t>(nameLength));
        writer.bytes(
            std::span(reinterpret_cast<const uint8_t*>(identity.productName.data()), nameLength));
        writer.u8(identity.state);
        writer.zeros(identity.extraBytes);
        const size_t at = data.size();
        data.resize(at + kCpfItemHeaderSize + item.size());
        ByteWriter itemWriter(std::span<uint8_t>(data).subspan(at));
        writeCpfItem(itemWriter, kItemCipIdentity, item);
    }
    ByteWriter countWriter(data);
    countWriter.u16(static_cast<uint16_t>(count));
    EncapsulationHeader replyHeader = header;
    replyHeader.command = kCommandListIdentity;
    return encodeEncapsulationMessage(replyHeader, data);
}

}  // namespace eipScanner::codec
