#include "codec/IoDatagram.h"

#include <algorithm>

#include "codec/ByteReader.h"
#include "codec/Cpf.h"

namespace eipScanner::codec {

bool IoDatagram::operator==(const IoDatagram& other) const noexcept {
    return connectionId == other.connectionId &&
           encapsulationSequence == other.encapsulationSequence &&
           cipSequence == other.cipSequence && runIdleHeader == other.runIdleHeader &&
           std::equal(data.begin(), data.end(), other.data.begin(), other.data.end());
}

DecodeResult decodeIoDatagram(std::span<const uint8_t> bytes, bool hasRunIdleHeader,
                              IoDatagram& out) noexcept {
    // A fixed layout; read straight through rather than building a CPF list.
    ByteReader reader(bytes);
    uint16_t count = 0;
    uint16_t addressType = 0;
    uint16_t addressLength = 0;
    IoDatagram datagram;
    if (!reader.u16(count) || !reader.u16(addressType) || !reader.u16(addressLength)) {
        return DecodeResult::incomplete("I/O datagram header truncated");
    }
    if (count != 2) {
        return DecodeResult::malformed("I/O datagram without exactly two CPF items");
    }
    if (addressType != kItemSequencedAddress) {
        return DecodeResult::malformed("I/O datagram without a sequenced address item");
    }
    if (addressLength != kSequencedAddressLength) {
        return DecodeResult::malformed("sequenced address item not 8 bytes");
    }
    uint16_t dataType = 0;
    uint16_t dataLength = 0;
    if (!reader.u32(datagram.connectionId) || !reader.u32(datagram.encapsulationSequence) ||
        !reader.u16(dataType) || !reader.u16(dataLength)) {
        return DecodeResult::incomplete("I/O datagram items truncated");
    }
    if (dataType != kItemConnectedData) {
        return DecodeResult::malformed("I/O datagram without a connected data item");
    }
    const size_t headers = size_t{2} + (hasRunIdleHeader ? size_t{4} : size_t{0});
    if (dataLength < headers) {
        return DecodeResult::malformed("connected data item shorter than its headers");
    }
    if (reader.remaining() < dataLength) {
        return DecodeResult::incomplete("connected data item truncated");
    }
    if (reader.remaining() > dataLength) {
        return DecodeResult::malformed("bytes after the connected data item");
    }
    (void)reader.u16(datagram.cipSequence);
    if (hasRunIdleHeader) {
        (void)reader.u32(datagram.runIdleHeader);
    }
    datagram.data = reader.rest();
    out = datagram;
    return DecodeResult::success();
}

size_t encodeIoDatagram(const IoDatagram& datagram, bool hasRunIdleHeader,
                        std::span<uint8_t> out) noexcept {
    const size_t dataLength = 2 + (hasRunIdleHeader ? 4U : 0U) + datagram.data.size();
    if (dataLength > 0xFFFF) {
        return 0;
    }
    ByteWriter writer(out);
    writer.u16(2);
    writer.u16(kItemSequencedAddress);
    writer.u16(static_cast<uint16_t>(kSequencedAddressLength));
    writer.u32(datagram.connectionId);
    writer.u32(datagram.encapsulationSequence);
    writer.u16(kItemConnectedData);
    writer.u16(static_cast<uint16_t>(dataLength));
    writer.u16(datagram.cipSequence);
    if (hasRunIdleHeader) {
        writer.u32(datagram.runIdleHeader);
    }
    writer.bytes(datagram.data);
    return writer.ok() ? writer.size() : 0;
}

TtoOFilter::Verdict TtoOFilter::accept(uint32_t sourceAddress, std::span<const uint8_t> bytes,
                                       IoDatagram& out) noexcept {
    if (sourceAddress != deviceAddress_) {
        return Verdict::wrongSource;
    }
    IoDatagram datagram;
    if (!decodeIoDatagram(bytes, runIdle_, datagram).ok()) {
        return Verdict::malformed;
    }
    if (datagram.connectionId != connectionId_) {
        return Verdict::otherConnection;
    }
    if (seenAny_ && !sequenceIsNewer(datagram.encapsulationSequence, lastSequence_)) {
        return Verdict::stale;
    }
    seenAny_ = true;
    lastSequence_ = datagram.encapsulationSequence;
    out = datagram;
    return Verdict::accepted;
}

}  // namespace eipScanner::codec
