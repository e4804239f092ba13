// The CPF list of an unconnected reply (what a Forward Open or Forward Close reply comes
// in): the message must be a view inside the input; a reply built from what was decoded
// decodes to the same parts.
#include <cstdint>
#include <span>

#include "FuzzCheck.h"
#include "codec/ByteReader.h"
#include "codec/ForwardOpen.h"

using namespace eipScanner::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    UnconnectedReply reply;
    if (!decodeUnconnectedReply(bytes, reply).ok()) {
        return 0;
    }
    FUZZ_CHECK(reply.message.data() >= bytes.data() &&
               reply.message.data() + reply.message.size() <= bytes.data() + bytes.size());

    std::vector<uint8_t> rebuilt(2 + 4 * kCpfItemHeaderSize + reply.message.size() +
                                 2 * kSocketAddressItemLength);
    ByteWriter writer(rebuilt);
    writer.u16(static_cast<uint16_t>(2 + (reply.o2tAddress ? 1 : 0) + (reply.t2oAddress ? 1 : 0)));
    writeCpfItem(writer, kItemNullAddress, {});
    writeCpfItem(writer, kItemUnconnectedData, reply.message);
    if (reply.o2tAddress) {
        writeCpfItem(writer, kItemSocketAddressOtoT, encodeSocketAddress(*reply.o2tAddress));
    }
    if (reply.t2oAddress) {
        writeCpfItem(writer, kItemSocketAddressTtoO, encodeSocketAddress(*reply.t2oAddress));
    }
    FUZZ_CHECK(writer.ok());
    UnconnectedReply again;
    FUZZ_CHECK(decodeUnconnectedReply(writer.written(), again).ok());
    FUZZ_CHECK(std::equal(again.message.begin(), again.message.end(), reply.message.begin(),
                          reply.message.end()));
    FUZZ_CHECK(again.o2tAddress == reply.o2tAddress);
    FUZZ_CHECK(again.t2oAddress == reply.t2oAddress);
    FUZZ_CHECK(reply.uncountedBytes <= size && again.uncountedBytes == 0);
    return 0;
}
