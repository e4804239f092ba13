#include "bridge/delivery/SpoolRecord.h"

#include <array>
#include <cstring>

namespace bridge::delivery {

namespace {

constexpr std::array<uint32_t, 256> makeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1U) != 0 ? (c >> 1) ^ 0x82F63B78U : c >> 1;  // reflected Castagnoli
        }
        table[i] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

constexpr std::string_view kMagic = "MVSPOOL1";

void putLe(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

uint64_t getLe(std::span<const uint8_t> bytes, size_t at, int count) noexcept {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        value |= static_cast<uint64_t>(bytes[at + static_cast<size_t>(i)]) << (8 * i);
    }
    return value;
}

}  // namespace

uint32_t crc32c(std::span<const uint8_t> bytes, uint32_t crc) noexcept {
    crc = ~crc;
    for (const uint8_t b : bytes) {
        crc = kCrcTable[(crc ^ b) & 0xFFU] ^ (crc >> 8);
    }
    return ~crc;
}

void encodeRecord(std::vector<uint8_t>& out, uint64_t epoch, uint32_t counter,
                  std::span<const uint8_t> body) {
    const size_t start = out.size();
    putLe(out, body.size(), 4);
    putLe(out, epoch, 8);
    putLe(out, counter, 4);
    out.insert(out.end(), body.begin(), body.end());
    const uint32_t crc = crc32c(std::span<const uint8_t>(out).subspan(start, out.size() - start));
    putLe(out, crc, 4);
}

RecordResult decodeRecord(std::span<const uint8_t> bytes) noexcept {
    RecordResult result;
    if (bytes.size() < 4) {
        return result;
    }
    const uint64_t length = getLe(bytes, 0, 4);
    if (length > kMaxRecordBody) {
        result.status = DecodeStatus::Malformed;
        return result;
    }
    const size_t total = kRecordOverhead + static_cast<size_t>(length);
    if (bytes.size() < total) {
        return result;
    }
    const size_t crcAt = total - 4;
    if (crc32c(bytes.first(crcAt)) != static_cast<uint32_t>(getLe(bytes, crcAt, 4))) {
        result.status = DecodeStatus::Malformed;
        return result;
    }
    result.status = DecodeStatus::Ok;
    result.record.epoch = getLe(bytes, 4, 8);
    result.record.counter = static_cast<uint32_t>(getLe(bytes, 12, 4));
    result.record.body = bytes.subspan(16, static_cast<size_t>(length));
    result.consumed = total;
    return result;
}

void encodeHeader(std::vector<uint8_t>& out, std::string_view subject) {
    const size_t start = out.size();
    out.insert(out.end(), kMagic.begin(), kMagic.end());
    putLe(out, subject.size(), 2);
    out.insert(out.end(), subject.begin(), subject.end());
    const uint32_t crc = crc32c(std::span<const uint8_t>(out).subspan(start, out.size() - start));
    putLe(out, crc, 4);
}

HeaderResult decodeHeader(std::span<const uint8_t> bytes) noexcept {
    HeaderResult result;
    const size_t fixed = kMagic.size() + 2;
    if (bytes.empty()) {
        return result;
    }
    if (bytes.size() < fixed) {
        if (std::memcmp(bytes.data(), kMagic.data(), std::min(bytes.size(), kMagic.size())) != 0) {
            result.status = DecodeStatus::Malformed;
        }
        return result;
    }
    if (std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) {
        result.status = DecodeStatus::Malformed;
        return result;
    }
    const auto length = static_cast<size_t>(getLe(bytes, kMagic.size(), 2));
    if (length > kMaxSubject) {
        result.status = DecodeStatus::Malformed;
        return result;
    }
    const size_t total = fixed + length + 4;
    if (bytes.size() < total) {
        return result;
    }
    if (crc32c(bytes.first(total - 4)) != static_cast<uint32_t>(getLe(bytes, total - 4, 4))) {
        result.status = DecodeStatus::Malformed;
        return result;
    }
    result.status = DecodeStatus::Ok;
    result.subject = std::string_view(reinterpret_cast<const char*>(bytes.data() + fixed), length);
    result.consumed = total;
    return result;
}

}  // namespace bridge::delivery
