#include "bridge/Payload.h"

#include <algorithm>
#include <charconv>
#include <iomanip>
#include <sstream>

namespace bridge {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

template <typename Number>
void appendDecimal(std::string& out, Number value) {
    char digits[24];  // any 64-bit integer with its sign
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

}  // namespace

void buildBinaryPayload(std::vector<uint8_t>& out, uint16_t sequence,
                        std::span<const uint8_t> data) {
    out.resize(data.size() + 2);
    out[0] = static_cast<uint8_t>(sequence & 0xFFU);
    out[1] = static_cast<uint8_t>(sequence >> 8U);
    std::copy(data.begin(), data.end(), out.begin() + 2);
}

void buildJsonPayload(std::string& out, std::time_t timestamp, uint16_t sequence,
                      std::span<const uint8_t> data) {
    out.clear();
    out += "{\"timestamp\":";
    appendDecimal(out, static_cast<long long>(timestamp));
    out += ",\"sequence\":";
    appendDecimal(out, static_cast<unsigned>(sequence));
    out += ",\"size\":";
    appendDecimal(out, data.size());
    out += ",\"data\":\"";
    size_t at = out.size();
    out.resize(at + 2 * data.size());
    for (const uint8_t byte : data) {
        out[at++] = kHexDigits[byte >> 4U];
        out[at++] = kHexDigits[byte & 0x0FU];
    }
    out += "\"}";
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
