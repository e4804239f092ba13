#include "bridge/Payload.h"

#include <iomanip>
#include <sstream>

namespace bridge {

std::vector<uint8_t> makeBinaryPayload(uint16_t sequence, std::span<const uint8_t> data) {
    std::vector<uint8_t> payload(data.size() + 2);
    payload[0] = static_cast<uint8_t>(sequence & 0xFFU);
    payload[1] = static_cast<uint8_t>(sequence >> 8U);
    std::copy(data.begin(), data.end(), payload.begin() + 2);
    return payload;
}

std::string makeJsonPayload(std::time_t timestamp, uint16_t sequence,
                            std::span<const uint8_t> data) {
    std::ostringstream json;
    json << "{\"timestamp\":" << static_cast<long long>(timestamp) << ",\"sequence\":" << sequence
         << ",\"size\":" << data.size() << ",\"data\":\"" << std::hex << std::setfill('0');
    for (const uint8_t byte : data) {
        json << std::setw(2) << static_cast<unsigned>(byte);
    }
    json << "\"}";
    return std::move(json).str();
}

std::string makeReceiveDebugText(uint64_t ordinal, uint16_t sequence,
                                 std::span<const uint8_t> data) {
    std::ostringstream text;
    text << "EIP RX [" << ordinal << "] seq=" << sequence << " size=" << data.size() << " data=";
    for (const uint8_t byte : data) {
        text << std::hex << std::setw(2) << std::setfill('0') << static_cast<unsigned>(byte) << ' ';
    }
    return std::move(text).str();
}

}  // namespace bridge
