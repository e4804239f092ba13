// Successful Forward Close reply data: decode, encode, decode again, compare.
#include <cstdint>
#include <span>

#include "FuzzCheck.h"
#include "codec/ForwardOpen.h"

using namespace eipScanner::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ForwardCloseReply reply;
    if (!decodeForwardCloseReplyData(std::span<const uint8_t>(data, size), reply).ok()) {
        return 0;
    }
    const auto encoded = encodeForwardCloseReplyData(reply);
    FUZZ_CHECK(encoded.size() == size);
    ForwardCloseReply again;
    FUZZ_CHECK(decodeForwardCloseReplyData(encoded, again).ok());
    FUZZ_CHECK(again == reply);
    return 0;
}
