// Forward Close requests: decode, encode, decode again, compare.
#include <cstdint>
#include <span>

#include "FuzzCheck.h"
#include "codec/ForwardOpen.h"

using namespace eipScanner::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ForwardCloseRequest request;
    if (!decodeForwardCloseRequest(std::span<const uint8_t>(data, size), request).ok()) {
        return 0;
    }
    const auto encoded = encodeForwardCloseRequest(request);
    FUZZ_CHECK(encoded.size() == size);
    ForwardCloseRequest again;
    FUZZ_CHECK(decodeForwardCloseRequest(encoded, again).ok());
    FUZZ_CHECK(again == request);
    return 0;
}
