// A ListIdentity reply that decodes re-encodes to a reply that decodes to the same
// identities.
#include <cstdint>
#include <span>
#include <vector>

#include "FuzzCheck.h"
#include "codec/ListIdentity.h"

using namespace eipScanner::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ListIdentityReply reply;
    if (!decodeListIdentityReply(std::span<const uint8_t>(data, size), reply).ok()) {
        FUZZ_CHECK(reply.identities.empty());
        return 0;
    }
    FUZZ_CHECK(!reply.identities.empty() && reply.identities.size() <= kMaxCpfItems);
    for (const CipIdentity& identity : reply.identities) {
        FUZZ_CHECK(identity.productName.size() <= 255 && identity.extraBytes < size);
    }
    const std::vector<uint8_t> encoded = encodeListIdentityReply(reply.header, reply.identities);
    ListIdentityReply again;
    FUZZ_CHECK(decodeListIdentityReply(encoded, again).ok());
    FUZZ_CHECK(again.identities == reply.identities);
    FUZZ_CHECK(again.otherItems == 0);
    return 0;
}
