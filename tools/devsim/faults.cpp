// Faults on demand: malformed and spoofed T->O datagrams.
#include "device.h"

#include <algorithm>

#include "internal.h"

namespace devsim {

void Device::sendMalformed(uint64_t n) {
    for (auto& [id, c] : connections_) {
        for (uint64_t i = 0; i < n; ++i) {
            // The next, not yet used, sequence number: a receiver that updated its state
            // before validating the whole datagram would drop the next good packet.
            auto bytes =
                wire::encodeMalformedIo(static_cast<unsigned>(i), c.t2oId, c.packetNumber + 1);
            std::span<uint8_t> slot = batch_.slot();
            std::copy(bytes.begin(), bytes.end(), slot.begin());
            batch_.commit(bytes.size(), c.destination);
        }
    }
    batch_.flush();
}

void Device::sendSpoofed(uint64_t n) {
    std::vector<uint8_t> data;
    for (auto& [id, c] : connections_) {
        data.resize(c.t2oSize);
        for (uint64_t i = 0; i < n; ++i) {
            // A connection ID that is not this connection's, with a fresh sequence number.
            wire::fillPattern(data, 0xFFFFFFFFu);
            size_t length = wire::encodeIoDatagram(batch_.slot(), c.t2oId ^ 0xA5A5A5A5u,
                                                   c.packetNumber + 1, 0xFFFF, data);
            batch_.commit(length, c.destination);
        }
        if (c.packetNumber == 0) {
            continue;  // nothing sent yet, so nothing can be stale
        }
        for (uint64_t i = 0; i < n; ++i) {
            // Replays of recent packets: sequence numbers that are not newer.
            uint32_t back = static_cast<uint32_t>(i % 4);
            uint32_t number = c.packetNumber > back ? c.packetNumber - back : c.packetNumber;
            wire::fillPattern(data, number);
            size_t length = wire::encodeIoDatagram(batch_.slot(), c.t2oId, number,
                                                   static_cast<uint16_t>(number), data);
            batch_.commit(length, c.destination);
        }
    }
    batch_.flush();
}

}  // namespace devsim
