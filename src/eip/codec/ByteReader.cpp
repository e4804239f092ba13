#include "codec/ByteReader.h"

#include <cstring>

namespace eipScanner::codec {

void ByteWriter::bytes(std::span<const uint8_t> values) noexcept {
    if (!values.empty() && reserve(values.size())) {
        std::memcpy(buffer_.data() + pos_, values.data(), values.size());
        pos_ += values.size();
    }
}

void ByteWriter::zeros(size_t count) noexcept {
    if (count != 0 && reserve(count)) {
        std::memset(buffer_.data() + pos_, 0, count);
        pos_ += count;
    }
}

}  // namespace eipScanner::codec
