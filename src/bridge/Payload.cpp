#include "bridge/Payload.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <string_view>

namespace bridge {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kTimestampKey = "{\"timestamp\":";
constexpr std::string_view kSequenceKey = ",\"sequence\":";
constexpr std::string_view kSizeKey = ",\"size\":";
constexpr std::string_view kDataKey = ",\"data\":\"";
constexpr std::string_view kEnd = "\"}";

template <typename Number>
size_t decimalDigits(Number value) {
    char digits[24];  // any 64-bit integer with its sign
    return static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
}

class Writer {
public:
    explicit Writer(std::span<uint8_t> out) : at_(reinterpret_cast<char*>(out.data())) {}
    void text(std::string_view s) {
        std::memcpy(at_, s.data(), s.size());
        at_ += s.size();
    }
    template <typename Number>
    void decimal(Number value) {
        at_ = std::to_chars(at_, at_ + 24, value).ptr;
    }
    void hex(std::span<const uint8_t> data) {
        for (const uint8_t byte : data) {
            *at_++ = kHexDigits[byte >> 4U];
            *at_++ = kHexDigits[byte & 0x0FU];
        }
    }
    char* position() const { return at_; }

private:
    char* at_;
};

}  // namespace

size_t jsonPayloadBound(std::time_t timestamp, size_t dataBytes) noexcept {
    return kTimestampKey.size() + decimalDigits(static_cast<long long>(timestamp)) +
           kSequenceKey.size() + 5 + kSizeKey.size() + decimalDigits(dataBytes) + kDataKey.size() +
           2 * dataBytes + kEnd.size();
}

size_t writeBinaryPayload(std::span<uint8_t> out, uint16_t sequence,
                          std::span<const uint8_t> data) noexcept {
    out[0] = static_cast<uint8_t>(sequence & 0xFFU);
    out[1] = static_cast<uint8_t>(sequence >> 8U);
    std::copy(data.begin(), data.end(), out.begin() + 2);
    return data.size() + 2;
}

size_t writeJsonPayload(std::span<uint8_t> out, std::time_t timestamp, uint16_t sequence,
                        std::span<const uint8_t> data) noexcept {
    Writer w(out);
    w.text(kTimestampKey);
    w.decimal(static_cast<long long>(timestamp));
    w.text(kSequenceKey);
    w.decimal(static_cast<unsigned>(sequence));
    w.text(kSizeKey);
    w.decimal(data.size());
    w.text(kDataKey);
    w.hex(data);
    w.text(kEnd);
    return static_cast<size_t>(w.position() - reinterpret_cast<char*>(out.data()));
}

void buildBinaryPayload(std::vector<uint8_t>& out, uint16_t sequence,
                        std::span<const uint8_t> data) {
    out.resize(binaryPayloadSize(data.size()));
    (void)writeBinaryPayload(out, sequence, data);
}

void buildJsonPayload(std::string& out, std::time_t timestamp, uint16_t sequence,
                      std::span<const uint8_t> data) {
    out.resize(jsonPayloadBound(timestamp, data.size()));
    const size_t n = writeJsonPayload({reinterpret_cast<uint8_t*>(out.data()), out.size()},
                                      timestamp, sequence, data);
    out.resize(n);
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
