#include "bridge/delivery/PubAck.h"

#include <nats/nats.h>

#include "bridge/JsonScanner.h"

namespace bridge::delivery {

namespace {

using Scanner = bridge::JsonScanner;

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
    Scanner in(data, kMaxDepth);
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

bool transientRefusal(int errorCode) noexcept {
    // Not in nats.c 3.4.1's jsErrCode: JSStreamDuplicateMessageConflictErr of newer servers.
    constexpr int kDuplicateMessageInProcess = 10158;
    return errorCode == JSClusterNotAvailErr || errorCode == JSClusterNotLeaderErr ||
           errorCode == JSClusterIncompleteErr || errorCode == JSRaftGeneralErr ||
           errorCode == JSClusterNotAssignedErr || errorCode == kDuplicateMessageInProcess;
}

}  // namespace bridge::delivery
