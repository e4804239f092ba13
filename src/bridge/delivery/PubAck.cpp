#include "bridge/delivery/PubAck.h"

namespace bridge::delivery {

namespace {

// A cursor over one JSON text. Every step checks the end first; a failed step leaves
// the cursor anywhere (the caller gives up).
class Scanner {
public:
    explicit Scanner(std::string_view data) : data_(data) {}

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
        if (depth > kMaxDepth) {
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
    size_t at_ = 0;
};

int asCode(uint64_t n) noexcept {
    return n > 1000000 ? 0 : static_cast<int>(n);
}

std::string printable(std::string_view raw) {
    std::string out;
    const size_t n = raw.size() < kMaxDescription ? raw.size() : kMaxDescription;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const char c = raw[i];
        out.push_back(c >= ' ' && c <= '~' ? c : '?');
    }
    return out;
}

// The "error" object: {"code":503,"err_code":10077,"description":"..."}, keys in any
// order, others skipped.
bool parseError(Scanner& in, PubAck& ack) {
    if (!in.take('{')) {
        return false;
    }
    if (in.take('}')) {
        return true;
    }
    do {
        std::string_view key;
        if (!in.string(key) || !in.take(':')) {
            return false;
        }
        uint64_t n = 0;
        if (key == "code") {
            if (!in.unsignedNumber(n)) {
                return false;
            }
            ack.code = asCode(n);
        } else if (key == "err_code") {
            if (!in.unsignedNumber(n)) {
                return false;
            }
            ack.errorCode = asCode(n);
        } else if (key == "description") {
            std::string_view text;
            if (!in.string(text)) {
                return false;
            }
            ack.description = printable(text);
        } else if (!in.skipValue(2)) {
            return false;
        }
    } while (in.take(','));
    return in.take('}');
}

}  // namespace

PubAck parsePubAck(std::string_view data) {
    PubAck ack;
    Scanner in(data);
    bool error = false;
    bool sequence = false;
    bool stream = false;
    if (!in.take('{')) {
        return ack;
    }
    if (!in.peek('}')) {
        do {
            std::string_view key;
            if (!in.string(key) || !in.take(':')) {
                return PubAck{};
            }
            bool ok = true;
            if (key == "error") {
                ok = !error && parseError(in, ack);
                error = true;
            } else if (key == "seq") {
                ok = !sequence && in.unsignedNumber(ack.sequence);
                sequence = true;
            } else if (key == "stream") {
                std::string_view name;
                ok = !stream && in.string(name) && !name.empty();
                stream = true;
            } else if (key == "duplicate") {
                ok = in.boolean(ack.duplicate);
            } else {
                ok = in.skipValue(1);
            }
            if (!ok) {
                return PubAck{};
            }
        } while (in.take(','));
    }
    if (!in.take('}') || !in.atEnd()) {
        return PubAck{};
    }
    if (error) {
        ack.kind = PubAck::Kind::Refused;
        ack.sequence = 0;
        ack.duplicate = false;
    } else if (sequence && stream) {
        ack.kind = PubAck::Kind::Stored;
    } else {
        return PubAck{};
    }
    return ack;
}

std::optional<uint64_t> replyNumber(std::string_view subject, std::string_view inbox) noexcept {
    if (subject.size() <= inbox.size() + 1 || subject.size() > inbox.size() + 1 + 19 ||
        subject.substr(0, inbox.size()) != inbox || subject[inbox.size()] != '.') {
        return std::nullopt;
    }
    uint64_t n = 0;
    for (size_t i = inbox.size() + 1; i < subject.size(); ++i) {
        if (subject[i] < '0' || subject[i] > '9') {
            return std::nullopt;
        }
        n = n * 10 + static_cast<uint64_t>(subject[i] - '0');  // 19 digits fit 64 bits
    }
    return n;
}

}  // namespace bridge::delivery
