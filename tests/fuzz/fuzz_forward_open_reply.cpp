// Successful Forward Open reply data: decode, encode, decode again, compare.
#include <cstdint>
#include <span>

#include "FuzzCheck.h"
#include "codec/ForwardOpen.h"

using namespace eipScanner::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ForwardOpenReply reply;
    if (!decodeForwardOpenReplyData(std::span<const uint8_t>(data, size), reply).ok()) {
        return 0;
    }
    const auto encoded = encodeForwardOpenReplyData(reply);
    FUZZ_CHECK(encoded.size() == size);
    ForwardOpenReply again;
    FUZZ_CHECK(decodeForwardOpenReplyData(encoded, again).ok());
    FUZZ_CHECK(again == reply);
    return 0;
}
