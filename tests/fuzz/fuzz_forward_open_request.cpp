// Forward Open requests: decode, encode, decode again, compare.
#include <cstdint>
#include <span>

#include "FuzzCheck.h"
#include "codec/ForwardOpen.h"

using namespace eipScanner::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ForwardOpenRequest request;
    if (!decodeForwardOpenRequest(std::span<const uint8_t>(data, size), request).ok()) {
        return 0;
    }
    FUZZ_CHECK(request.connectionPath.size() % 2 == 0);
    const auto encoded = encodeForwardOpenRequest(request);
    FUZZ_CHECK(encoded.size() == size);  // only the reserved bytes may differ
    ForwardOpenRequest again;
    FUZZ_CHECK(decodeForwardOpenRequest(encoded, again).ok());
    FUZZ_CHECK(again == request);
    return 0;
}
