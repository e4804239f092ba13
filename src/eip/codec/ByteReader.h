// Bounds-checking cursors over byte spans. Multi-byte values are little-endian (the
// EtherNet/IP encapsulation and CIP byte order, EtherNet/IP Vol. 2, 2-3.1) unless the
// name ends in "Be" (socket address items, Vol. 2, 2-6.3.2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace eipScanner::codec {

// Reads values front to back. Every read returns false, consuming nothing, when fewer
// bytes remain than the value needs.
class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> bytes) noexcept : bytes_(bytes) {}

    [[nodiscard]] size_t remaining() const noexcept { return bytes_.size() - pos_; }
    [[nodiscard]] size_t position() const noexcept { return pos_; }
    [[nodiscard]] bool atEnd() const noexcept { return pos_ == bytes_.size(); }

    [[nodiscard]] bool u8(uint8_t& out) noexcept {
        if (remaining() < 1) {
            return false;
        }
        out = bytes_[pos_++];
        return true;
    }
    [[nodiscard]] bool u16(uint16_t& out) noexcept {
        if (remaining() < 2) {
            return false;
        }
        out = static_cast<uint16_t>(bytes_[pos_] | (bytes_[pos_ + 1] << 8));
        pos_ += 2;
        return true;
    }
    [[nodiscard]] bool u32(uint32_t& out) noexcept {
        if (remaining() < 4) {
            return false;
        }
        out = static_cast<uint32_t>(bytes_[pos_]) | (static_cast<uint32_t>(bytes_[pos_ + 1]) << 8) |
              (static_cast<uint32_t>(bytes_[pos_ + 2]) << 16) |
              (static_cast<uint32_t>(bytes_[pos_ + 3]) << 24);
        pos_ += 4;
        return true;
    }
    [[nodiscard]] bool u64(uint64_t& out) noexcept {
        uint32_t low = 0;
        uint32_t high = 0;
        if (remaining() < 8) {
            return false;
        }
        (void)u32(low);
        (void)u32(high);
        out = (static_cast<uint64_t>(high) << 32) | low;
        return true;
    }
    [[nodiscard]] bool u16Be(uint16_t& out) noexcept {
        if (remaining() < 2) {
            return false;
        }
        out = static_cast<uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    [[nodiscard]] bool u32Be(uint32_t& out) noexcept {
        if (remaining() < 4) {
            return false;
        }
        out = (static_cast<uint32_t>(bytes_[pos_]) << 24) |
              (static_cast<uint32_t>(bytes_[pos_ + 1]) << 16) |
              (static_cast<uint32_t>(bytes_[pos_ + 2]) << 8) |
              static_cast<uint32_t>(bytes_[pos_ + 3]);
        pos_ += 4;
        return true;
    }
    // A view of the next `count` bytes.
    [[nodiscard]] bool bytes(size_t count, std::span<const uint8_t>& out) noexcept {
        if (remaining() < count) {
            return false;
        }
        out = bytes_.subspan(pos_, count);
        pos_ += count;
        return true;
    }
    [[nodiscard]] bool skip(size_t count) noexcept {
        if (remaining() < count) {
            return false;
        }
        pos_ += count;
        return true;
    }
    // Everything not yet read.
    [[nodiscard]] std::span<const uint8_t> rest() const noexcept { return bytes_.subspan(pos_); }

private:
    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
};

// Writes values front to back into a caller's buffer. A write that does not fit is
// dropped and marks the writer as overflowed; ok() tells.
class ByteWriter {
public:
    explicit ByteWriter(std::span<uint8_t> buffer) noexcept : buffer_(buffer) {}

    [[nodiscard]] bool ok() const noexcept { return !overflow_; }
    [[nodiscard]] size_t size() const noexcept { return pos_; }
    [[nodiscard]] std::span<const uint8_t> written() const noexcept {
        return std::span<const uint8_t>(buffer_.data(), pos_);
    }

    void u8(uint8_t value) noexcept {
        if (reserve(1)) {
            buffer_[pos_++] = value;
        }
    }
    void u16(uint16_t value) noexcept {
        if (reserve(2)) {
            buffer_[pos_++] = static_cast<uint8_t>(value);
            buffer_[pos_++] = static_cast<uint8_t>(value >> 8);
        }
    }
    void u32(uint32_t value) noexcept {
        if (reserve(4)) {
            for (int shift = 0; shift < 32; shift += 8) {
                buffer_[pos_++] = static_cast<uint8_t>(value >> shift);
            }
        }
    }
    void u64(uint64_t value) noexcept {
        if (reserve(8)) {
            for (int shift = 0; shift < 64; shift += 8) {
                buffer_[pos_++] = static_cast<uint8_t>(value >> shift);
            }
        }
    }
    void u16Be(uint16_t value) noexcept {
        if (reserve(2)) {
            buffer_[pos_++] = static_cast<uint8_t>(value >> 8);
            buffer_[pos_++] = static_cast<uint8_t>(value);
        }
    }
    void u32Be(uint32_t value) noexcept {
        if (reserve(4)) {
            for (int shift = 24; shift >= 0; shift -= 8) {
                buffer_[pos_++] = static_cast<uint8_t>(value >> shift);
            }
        }
    }
    void bytes(std::span<const uint8_t> values) noexcept;
    void zeros(size_t count) noexcept;
    // Overwrites a 16-bit little-endian value written earlier at `offset`.
    void patchU16(size_t offset, uint16_t value) noexcept {
        if (offset + 2 <= pos_) {
            buffer_[offset] = static_cast<uint8_t>(value);
            buffer_[offset + 1] = static_cast<uint8_t>(value >> 8);
        }
    }

private:
    bool reserve(size_t count) noexcept {
        if (overflow_ || buffer_.size() - pos_ < count) {
            overflow_ = true;
            return false;
        }
        return true;
    }

    std::span<uint8_t> buffer_;
    size_t pos_ = 0;
    bool overflow_ = false;
};

}  // namespace eipScanner::codec
