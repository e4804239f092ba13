// The EtherNet/IP encapsulation layer (EtherNet/IP Vol. 2, 2-3 and 2-4): the 24-byte
// header, RegisterSession, UnRegisterSession and SendRRData.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codec/Decode.h"

namespace eipScanner::codec {

// Encapsulation commands (Vol. 2, Table 2-3.2).
inline constexpr uint16_t kCommandNop = 0x0000;
inline constexpr uint16_t kCommandRegisterSession = 0x0065;
inline constexpr uint16_t kCommandUnRegisterSession = 0x0066;
inline constexpr uint16_t kCommandSendRRData = 0x006F;

// Header size (Vol. 2, 2-3.1) and the largest data part a message may carry: the
// whole message must fit 65535 bytes (Vol. 2, 2-3.1, "Length").
inline constexpr size_t kEncapsulationHeaderSize = 24;
inline constexpr size_t kMaxEncapsulationDataLength = 65511;

// RegisterSession data (Vol. 2, 2-4.4): protocol version 1, no option flags.
inline constexpr uint16_t kEncapsulationProtocolVersion = 1;
inline constexpr size_t kRegisterSessionDataLength = 4;

// Encapsulation status codes (Vol. 2, Table 2-3.3).
inline constexpr uint32_t kEncapsulationSuccess = 0x0000;

using SenderContext = std::array<uint8_t, 8>;

struct EncapsulationHeader {
    uint16_t command = 0;
    uint16_t length = 0;  // bytes of data after the header
    uint32_t sessionHandle = 0;
    uint32_t status = 0;
    SenderContext senderContext{};
    uint32_t options = 0;

    bool operator==(const EncapsulationHeader&) const = default;
};

// Decodes the header at the front of `bytes`. incomplete: fewer than 24 bytes;
// malformed: a length above kMaxEncapsulationDataLength or non-zero options.
DecodeResult decodeEncapsulationHeader(std::span<const uint8_t> bytes, EncapsulationHeader& out);

// Writes the 24 header bytes into `out` (at least kEncapsulationHeaderSize bytes).
void encodeEncapsulationHeader(const EncapsulationHeader& header, std::span<uint8_t> out) noexcept;

// Splits one message off the front of a TCP byte stream: on ok, `header` is decoded and
// `data` views its data part (the message is kEncapsulationHeaderSize + data.size()
// bytes long). incomplete: the header or its data has not fully arrived yet.
DecodeResult splitEncapsulationMessage(std::span<const uint8_t> stream, EncapsulationHeader& header,
                                       std::span<const uint8_t>& data);

// A whole message: header (with length set from data) followed by data.
std::vector<uint8_t> encodeEncapsulationMessage(EncapsulationHeader header,
                                                std::span<const uint8_t> data);

// RegisterSession request data: protocol version u16, option flags u16.
std::array<uint8_t, kRegisterSessionDataLength> encodeRegisterSessionData() noexcept;
// Checks a RegisterSession reply's data (the echoed version and flags).
DecodeResult decodeRegisterSessionReplyData(std::span<const uint8_t> data);

// SendRRData (Vol. 2, 2-4.7): interface handle u32 (0 = CIP), timeout u16, CPF list.
inline constexpr uint32_t kCipInterfaceHandle = 0;
inline constexpr size_t kSendRRDataPrefixLength = 6;
std::vector<uint8_t> encodeSendRRDataData(uint16_t timeout, std::span<const uint8_t> cpf);
// Checks the prefix of a SendRRData reply's data and views its CPF list.
DecodeResult decodeSendRRDataReplyData(std::span<const uint8_t> data,
                                       std::span<const uint8_t>& cpf);

}  // namespace eipScanner::codec
