#include "codec/Encapsulation.h"

#include "codec/ByteReader.h"

namespace eipScanner::codec {

DecodeResult decodeEncapsulationHeader(std::span<const uint8_t> bytes, EncapsulationHeader& out) {
    ByteReader reader(bytes);
    EncapsulationHeader header;
    std::span<const uint8_t> context;
    if (!reader.u16(header.command) || !reader.u16(header.length) ||
        !reader.u32(header.sessionHandle) || !reader.u32(header.status) ||
        !reader.bytes(header.senderContext.size(), context) || !reader.u32(header.options)) {
        return DecodeResult::incomplete("encapsulation header shorter than 24 bytes");
    }
    if (header.length > kMaxEncapsulationDataLength) {
        return DecodeResult::malformed("encapsulation length above 65511 bytes");
    }
    // Vol. 2, 2-3.1: a receiver discards a message whose options field is not zero.
    if (header.options != 0) {
        return DecodeResult::malformed("encapsulation options not zero");
    }
    for (size_t i = 0; i < header.senderContext.size(); ++i) {
        header.senderContext[i] = context[i];
    }
    out = header;
    return DecodeResult::success();
}

void encodeEncapsulationHeader(const EncapsulationHeader& header, std::span<uint8_t> out) noexcept {
    ByteWriter writer(out);
    writer.u16(header.command);
    writer.u16(header.length);
    writer.u32(header.sessionHandle);
    writer.u32(header.status);
    writer.bytes(header.senderContext);
    writer.u32(header.options);
}

DecodeResult splitEncapsulationMessage(std::span<const uint8_t> stream, EncapsulationHeader& header,
                                       std::span<const uint8_t>& data) {
    EncapsulationHeader decoded;
    const DecodeResult result = decodeEncapsulationHeader(stream, decoded);
    if (!result.ok()) {
        return result;
    }
    if (stream.size() - kEncapsulationHeaderSize < decoded.length) {
        return DecodeResult::incomplete("encapsulation data not complete");
    }
    header = decoded;
    data = stream.subspan(kEncapsulationHeaderSize, decoded.length);
    return DecodeResult::success();
}

std::vector<uint8_t> encodeEncapsulationMessage(EncapsulationHeader header,
                                                std::span<const uint8_t> data) {
    // Callers build their data; more than the limit is a programming error, cut to fit.
    if (data.size() > kMaxEncapsulationDataLength) {
        data = data.first(kMaxEncapsulationDataLength);
    }
    header.length = static_cast<uint16_t>(data.size());
    std::vector<uint8_t> message(kEncapsulationHeaderSize + data.size());
    encodeEncapsulationHeader(header, message);
    ByteWriter writer(std::span<uint8_t>(message).subspan(kEncapsulationHeaderSize));
    writer.bytes(data);
    return message;
}

std::array<uint8_t, kRegisterSessionDataLength> encodeRegisterSessionData() noexcept {
    std::array<uint8_t, kRegisterSessionDataLength> data{};
    ByteWriter writer(data);
    writer.u16(kEncapsulationProtocolVersion);
    writer.u16(0);  // option flags: none defined (Vol. 2, 2-4.4.1)
    return data;
}

DecodeResult decodeRegisterSessionReplyData(std::span<const uint8_t> data) {
    ByteReader reader(data);
    uint16_t version = 0;
    uint16_t flags = 0;
    if (!reader.u16(version) || !reader.u16(flags)) {
        return DecodeResult::incomplete("RegisterSession reply shorter than 4 bytes");
    }
    if (!reader.atEnd()) {
        return DecodeResult::malformed("RegisterSession reply longer than 4 bytes");
    }
    if (version != kEncapsulationProtocolVersion) {
        return DecodeResult::malformed("RegisterSession reply with another protocol version");
    }
    return DecodeResult::success();
}

std::vector<uint8_t> encodeSendRRDataData(uint16_t timeout, std::span<const uint8_t> cpf) {
    std::vector<uint8_t> data(kSendRRDataPrefixLength + cpf.size());
    ByteWriter writer(data);
    writer.u32(kCipInterfaceHandle);
    writer.u16(timeout);
    writer.bytes(cpf);
    return data;
}

DecodeResult decodeSendRRDataReplyData(std::span<const uint8_t> data,
                                       std::span<const uint8_t>& cpf) {
    ByteReader reader(data);
    uint32_t interfaceHandle = 0;
    uint16_t timeout = 0;
    if (!reader.u32(interfaceHandle) || !reader.u16(timeout)) {
        return DecodeResult::incomplete("SendRRData reply shorter than its 6-byte prefix");
    }
    if (interfaceHandle != kCipInterfaceHandle) {
        return DecodeResult::malformed("SendRRData reply for another interface than CIP");
    }
    cpf = reader.rest();
    return DecodeResult::success();
}

}  // namespace eipScanner::codec
