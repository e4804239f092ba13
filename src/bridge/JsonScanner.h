// A bounded cursor over one JSON text from the network: the answers the server sends
// (a stream's PubAck, the INFO it greets with). Every step checks the end first; a failed
// step leaves the cursor anywhere (the caller gives up). Strings are given as their raw
// bytes between the quotes, escapes left as they are. No allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bridge {

class JsonScanner {
public:
    // `maxDepth`: how deep skipValue() follows nested objects and arrays.
    explicit JsonScanner(std::string_view data, int maxDepth) : data_(data), maxDepth_(maxDepth) {}

    void skipSpace() noexcept {
        while (at_ < data_.size() && (data_[at_] == ' ' || data_[at_] == '\t' ||
                                      data_[at_] == '\n' || data_[at_] == '\r')) {
            ++at_;
        }
    }

    bool take(char c) noexcept {
        skipSpace();
        if (at_ < data_.size() && data_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    bool peek(char c) noexcept {
        skipSpace();
        return at_ < data_.size() && data_[at_] == c;
    }

    bool atEnd() noexcept {
        skipSpace();
        return at_ == data_.size();
    }

    // A string's raw bytes between the quotes (escapes left as they are).
    bool string(std::string_view& out) noexcept {
        if (!take('"')) {
            return false;
        }
        const size_t begin = at_;
        while (at_ < data_.size()) {
            const char c = data_[at_];
            if (c == '"') {
                out = data_.substr(begin, at_ - begin);
                ++at_;
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                return false;  // a control byte is not allowed in a JSON string
            }
            if (c == '\\') {
                if (at_ + 1 >= data_.size()) {
                    return false;
                }
                ++at_;  // the escaped byte is skipped with it
            }
            ++at_;
        }
        return false;
    }

    // A non-negative integer that fits 63 bits (a sequence, a code); a fraction or an
    // exponent is not one.
    bool unsignedNumber(uint64_t& out) noexcept {
        skipSpace();
        const size_t begin = at_;
        uint64_t n = 0;
        while (at_ < data_.size() && data_[at_] >= '0' && data_[at_] <= '9') {
            if (n > (UINT64_MAX / 2 - 9) / 10) {
                return false;
            }
            n = n * 10 + static_cast<uint64_t>(data_[at_] - '0');
            ++at_;
        }
        if (at_ == begin ||
            (at_ < data_.size() && (data_[at_] == '.' || data_[at_] == 'e' || data_[at_] == 'E'))) {
            return false;
        }
        out = n;
        return true;
    }

    bool literal(std::string_view word) noexcept {
        skipSpace();
        if (data_.size() - at_ >= word.size() && data_.substr(at_, word.size()) == word) {
            at_ += word.size();
            return true;
        }
        return false;
    }

    bool boolean(bool& out) noexcept {
        if (literal("true")) {
            out = true;
            return true;
        }
        if (literal("false")) {
            out = false;
            return true;
        }
        return false;
    }

    // Any value, not looked at.
    bool skipValue(int depth) noexcept {
        if (depth > maxDepth_) {
            return false;
        }
        skipSpace();
        if (at_ >= data_.size()) {
            return false;
        }
        const char c = data_[at_];
        if (c == '"') {
            std::string_view ignored;
            return string(ignored);
        }
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++at_;
            if (take(close)) {
                return true;
            }
            do {
                if (c == '{') {
                    std::string_view key;
                    if (!string(key) || !take(':')) {
                        return false;
                    }
                }
                if (!skipValue(depth + 1)) {
                    return false;
                }
            } while (take(','));
            return take(close);
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            ++at_;
            while (at_ < data_.size() &&
                   ((data_[at_] >= '0' && data_[at_] <= '9') || data_[at_] == '.' ||
                    data_[at_] == 'e' || data_[at_] == 'E' || data_[at_] == '+' ||
                    data_[at_] == '-')) {
                ++at_;
            }
            return true;
        }
        return literal("true") || literal("false") || literal("null");
    }

private:
    std::string_view data_;
    int maxDepth_;
    size_t at_ = 0;
};

}  // namespace bridge
