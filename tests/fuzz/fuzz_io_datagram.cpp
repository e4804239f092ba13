// Class 1 datagrams. The first input byte chooses whether a run/idle header is expected;
// the rest is the datagram. A decoded datagram re-encodes to exactly its bytes. The
// T->O filter, fed the rest in chunks, only ever accepts newer sequence numbers.
#include <array>
#include <cstdint>
#include <span>

#include "FuzzCheck.h"
#include "codec/IoDatagram.h"

using namespace eipScanner::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool runIdle = (data[0] & 1) != 0;
    const std::span<const uint8_t> bytes(data + 1, size - 1);
    IoDatagram datagram;
    if (decodeIoDatagram(bytes, runIdle, datagram).ok()) {
        std::array<uint8_t, 70000> buffer;
        const size_t length = encodeIoDatagram(datagram, runIdle, buffer);
        FUZZ_CHECK(length == bytes.size());
        FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), buffer.begin()));
        IoDatagram again;
        FUZZ_CHECK(
            decodeIoDatagram(std::span<const uint8_t>(buffer.data(), length), runIdle, again).ok());
        FUZZ_CHECK(again == datagram);
    }

    // Chunks of 22 bytes (a datagram with no data and no run/idle header), all claimed
    // to come from the device, for the connection ID of the first chunk.
    constexpr size_t kChunk = kIoDatagramMinSize;
    if (bytes.size() < kChunk) {
        return 0;
    }
    const uint32_t id = static_cast<uint32_t>(bytes[6]) | (static_cast<uint32_t>(bytes[7]) << 8) |
                        (static_cast<uint32_t>(bytes[8]) << 16) |
                        (static_cast<uint32_t>(bytes[9]) << 24);
    TtoOFilter filter(1, id, false);
    bool seen = false;
    uint32_t last = 0;
    for (size_t at = 0; at + kChunk <= bytes.size(); at += kChunk) {
        IoDatagram accepted;
        if (filter.accept(1, bytes.subspan(at, kChunk), accepted) ==
            TtoOFilter::Verdict::accepted) {
            FUZZ_CHECK(accepted.connectionId == id);
            FUZZ_CHECK(!seen || sequenceIsNewer(accepted.encapsulationSequence, last));
            seen = true;
            last = accepted.encapsulationSequence;
        }
    }
    return 0;
}
