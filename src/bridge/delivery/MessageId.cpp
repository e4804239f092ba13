#include "bridge/delivery/MessageId.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace bridge::delivery {

uint64_t drawEpoch() {
    uint64_t value = 0;
    while (value == 0) {
        const ssize_t n = ::getrandom(&value, sizeof value, 0);
        if (n != static_cast<ssize_t>(sizeof value)) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            std::random_device device;  // getrandom unavailable: the library's source
            value = (static_cast<uint64_t>(device()) << 32) ^ device();
        }
    }
    return value;
}

size_t formatMessageId(MessageKey key, char* out) noexcept {
    constexpr char kHex[] = "0123456789abcdef";
    size_t n = 0;
    for (int shift = 60; shift >= 0; shift -= 4) {
        out[n++] = kHex[(key.epoch >> shift) & 0xFU];
    }
    out[n++] = '-';
    bool started = false;
    for (int shift = 28; shift >= 0; shift -= 4) {
        const auto digit = (key.counter >> shift) & 0xFU;
        if (digit != 0 || started || shift == 0) {
            out[n++] = kHex[digit];
            started = true;
        }
    }
    out[n] = '\0';
    return n;
}

std::optional<MessageKey> parseMessageId(std::string_view text) noexcept {
    if (text.size() < 18 || text.size() > kMessageIdMax || text[16] != '-') {
        return std::nullopt;
    }
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return -1;
    };
    MessageKey key;
    for (size_t i = 0; i < 16; ++i) {
        const int d = digit(text[i]);
        if (d < 0) {
            return std::nullopt;
        }
        key.epoch = (key.epoch << 4) | static_cast<uint64_t>(d);
    }
    for (size_t i = 17; i < text.size(); ++i) {
        const int d = digit(text[i]);
        if (d < 0) {
            return std::nullopt;
        }
        key.counter = (key.counter << 4) | static_cast<uint32_t>(d);
    }
    return key;
}

}  // namespace bridge::delivery
