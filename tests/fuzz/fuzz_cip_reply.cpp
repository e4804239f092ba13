// Message Router replies: decode, encode, decode again, compare; and the error text
// for whatever status arrives must build.
#include <cstdint>
#include <span>

#include "FuzzCheck.h"
#include "codec/CipStatus.h"
#include "codec/ForwardOpen.h"

using namespace eipScanner::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CipReply reply;
    if (!decodeCipReply(std::span<const uint8_t>(data, size), reply).ok()) {
        return 0;
    }
    FUZZ_CHECK(reply.additionalStatus.size() <= 255);
    const auto encoded =
        encodeCipReply(reply.service, reply.generalStatus, reply.additionalStatus, reply.data);
    FUZZ_CHECK(encoded.size() == size);
    CipReply again;
    FUZZ_CHECK(decodeCipReply(encoded, again).ok());
    FUZZ_CHECK(again == reply);
    const std::string text =
        describeCipError("Forward Open refused", reply.generalStatus, reply.additionalStatus);
    FUZZ_CHECK(text.rfind("Forward Open refused: general status 0x", 0) == 0);
    return 0;
}
