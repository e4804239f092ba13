#include "codec/Cpf.h"

namespace eipScanner::codec {

const CpfItem* CpfList::find(uint16_t type) const noexcept {
    for (size_t i = 0; i < count; ++i) {
        if (items[i].type == type) {
            return &items[i];
        }
    }
    return nullptr;
}

DecodeResult decodeCpf(std::span<const uint8_t> bytes, CpfList& out) noexcept {
    out.count = 0;
    out.uncountedBytes = 0;
    ByteReader reader(bytes);
    uint16_t count = 0;
    if (!reader.u16(count)) {
        return DecodeResult::incomplete("CPF item count missing");
    }
    if (count > kMaxCpfItems) {
        return DecodeResult::malformed("CPF item count above 8");
    }
    for (uint16_t i = 0; i < count; ++i) {
        CpfItem item;
        uint16_t length = 0;
        if (!reader.u16(item.type) || !reader.u16(length)) {
            out.count = 0;
            return DecodeResult::incomplete("CPF item header truncated");
        }
        if (!reader.bytes(length, item.data)) {
            out.count = 0;
            return DecodeResult::incomplete("CPF item data truncated");
        }
        out.items[out.count++] = item;
    }
    out.uncountedBytes = reader.remaining();
    return DecodeResult::success();
}

void writeCpfItem(ByteWriter& writer, uint16_t type, std::span<const uint8_t> data) noexcept {
    writer.u16(type);
    writer.u16(static_cast<uint16_t>(data.size()));
    writer.bytes(data);
}

DecodeResult decodeSocketAddress(std::span<const uint8_t> data, SocketAddress& out) noexcept {
    if (data.size() < kSocketAddressItemLength) {
        return DecodeResult::incomplete("socket address item shorter than 16 bytes");
    }
    if (data.size() > kSocketAddressItemLength) {
        return DecodeResult::malformed("socket address item longer than 16 bytes");
    }
    ByteReader reader(data);
    uint16_t family = 0;
    SocketAddress address;
    (void)reader.u16Be(family);
    (void)reader.u16Be(address.port);
    (void)reader.u32Be(address.address);
    if (family != kAddressFamilyInet) {
        return DecodeResult::malformed("socket address item of another family than AF_INET");
    }
    // The trailing sin_zero bytes "shall be zero" but receivers need not check them.
    out = address;
    return DecodeResult::success();
}

std::array<uint8_t, kSocketAddressItemLength> encodeSocketAddress(
    const SocketAddress& address) noexcept {
    std::array<uint8_t, kSocketAddressItemLength> data{};
    ByteWriter writer(data);
    writer.u16Be(kAddressFamilyInet);
    writer.u16Be(address.port);
    writer.u32Be(address.address);
    writer.zeros(8);
    return data;
}

}  // namespace eipScanner::codec
