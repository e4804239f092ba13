// A CPF list must re-encode to exactly its bytes up to the uncounted rest; socket
// address items round-trip.
#include <cstdint>
#include <span>
#include <vector>

#include "FuzzCheck.h"
#include "codec/ByteReader.h"
#include "codec/Cpf.h"

using namespace eipScanner::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    CpfList list;
    if (!decodeCpf(bytes, list).ok()) {
        FUZZ_CHECK(list.count == 0);
        return 0;
    }
    FUZZ_CHECK(list.count <= kMaxCpfItems);
    FUZZ_CHECK(list.uncountedBytes <= size);
    const size_t counted = size - list.uncountedBytes;
    std::vector<uint8_t> encoded(counted);
    ByteWriter writer(encoded);
    writer.u16(static_cast<uint16_t>(list.count));
    for (size_t i = 0; i < list.count; ++i) {
        writeCpfItem(writer, list.items[i].type, list.items[i].data);
    }
    FUZZ_CHECK(writer.ok() && writer.size() == counted);
    FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), bytes.begin()));

    CpfList again;
    FUZZ_CHECK(decodeCpf(encoded, again).ok());
    FUZZ_CHECK(again.count == list.count && again.uncountedBytes == 0);
    for (size_t i = 0; i < list.count; ++i) {
        FUZZ_CHECK(again.items[i].type == list.items[i].type);
        FUZZ_CHECK(std::equal(again.items[i].data.begin(), again.items[i].data.end(),
                              list.items[i].data.begin(), list.items[i].data.end()));
        SocketAddress address;
        if (decodeSocketAddress(list.items[i].data, address).ok()) {
            SocketAddress decoded;
            FUZZ_CHECK(decodeSocketAddress(encodeSocketAddress(address), decoded).ok());
            FUZZ_CHECK(decoded == address);
        }
    }
    return 0;
}
