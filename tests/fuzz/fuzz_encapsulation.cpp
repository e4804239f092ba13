// Splits a TCP byte stream into encapsulation messages; each must re-encode to exactly
// its own bytes, and RegisterSession / SendRRData data must decode without harm.
#include <cstdint>
#include <span>
#include <vector>

#include "FuzzCheck.h"
#include "codec/Encapsulation.h"

using namespace eipScanner::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> stream(data, size);
    for (;;) {
        EncapsulationHeader header;
        std::span<const uint8_t> body;
        const DecodeResult result = splitEncapsulationMessage(stream, header, body);
        if (!result.ok()) {
            // "Not enough bytes" must really mean that: the header, or the data its
            // length announces, goes past the end.
            if (result.status == DecodeStatus::incomplete &&
                stream.size() >= kEncapsulationHeaderSize) {
                EncapsulationHeader partial;
                FUZZ_CHECK(decodeEncapsulationHeader(stream, partial).ok());
                FUZZ_CHECK(stream.size() < kEncapsulationHeaderSize + partial.length);
            }
            break;
        }
        FUZZ_CHECK(body.size() == header.length);
        FUZZ_CHECK(body.data() == stream.data() + kEncapsulationHeaderSize);
        const size_t length = kEncapsulationHeaderSize + body.size();

        const std::vector<uint8_t> encoded = encodeEncapsulationMessage(header, body);
        FUZZ_CHECK(encoded.size() == length);
        FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), stream.begin()));
        EncapsulationHeader again;
        std::span<const uint8_t> againBody;
        FUZZ_CHECK(splitEncapsulationMessage(encoded, again, againBody).ok());
        FUZZ_CHECK(again == header);

        if (header.command == kCommandRegisterSession) {
            if (decodeRegisterSessionReplyData(body).ok()) {
                // Version 1 in four bytes; the option flags are the target's.
                FUZZ_CHECK(body.size() == kRegisterSessionDataLength);
                FUZZ_CHECK(body[0] == 0x01 && body[1] == 0x00);
            }
        } else if (header.command == kCommandSendRRData) {
            std::span<const uint8_t> cpf;
            if (decodeSendRRDataReplyData(body, cpf).ok()) {
                FUZZ_CHECK(cpf.size() + kSendRRDataPrefixLength == body.size());
            }
        }
        stream = stream.subspan(length);
    }
    return 0;
}
