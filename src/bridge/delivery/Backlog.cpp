#include "bridge/delivery/Backlog.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace bridge::delivery {

namespace {

// Header: epoch (u64), counter (u32), payload length (u16), sends outstanding (u8),
// flags (u8), little-endian. A length of kWrap marks the rest of the buffer as unused;
// fewer than a header's bytes at the end are unused too.
constexpr uint16_t kWrap = 0xFFFF;
constexpr uint8_t kAcked = 1;
constexpr uint8_t kProbe = 2;
constexpr uint8_t kSpooled = 4;
constexpr uint8_t kRejected = 8;
constexpr size_t kInitialCapacity = 4096;

void put(uint8_t* at, uint64_t value, int bytes) noexcept {
    for (int i = 0; i < bytes; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint64_t get(const uint8_t* at, int bytes) noexcept {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value |= static_cast<uint64_t>(at[i]) << (8 * i);
    }
    return value;
}

uint8_t flagsOf(const Backlog::State& s) noexcept {
    return static_cast<uint8_t>((s.acked ? kAcked : 0) | (s.probe ? kProbe : 0) |
                                (s.spooled ? kSpooled : 0) | (s.rejected ? kRejected : 0));
}

}  // namespace

Backlog::Backlog(size_t bound) : bound_(std::max<size_t>(bound, 4096)) {}

size_t Backlog::resolve(size_t offset) const noexcept {
    if (buffer_.size() - offset < kHeaderSize || get(buffer_.data() + offset + 12, 2) == kWrap) {
        return 0;
    }
    return offset;
}

size_t Backlog::payloadSize(size_t offset) const noexcept {
    return static_cast<size_t>(get(buffer_.data() + offset + 12, 2));
}

size_t Backlog::nextOffset(size_t offset) const noexcept {
    const size_t next = offset + kHeaderSize + payloadSize(offset);
    return next == buffer_.size() ? 0 : next;
}

Backlog::Entry Backlog::entryAt(size_t offset) const {
    const uint8_t* h = buffer_.data() + offset;
    Entry e;
    e.valid = true;
    e.offset = offset;
    e.key.epoch = get(h, 8);
    e.key.counter = static_cast<uint32_t>(get(h + 8, 4));
    e.payload = std::span<const uint8_t>(h + kHeaderSize, payloadSize(offset));
    e.state.outstanding = h[14];
    e.state.acked = (h[15] & kAcked) != 0;
    e.state.probe = (h[15] & kProbe) != 0;
    e.state.spooled = (h[15] & kSpooled) != 0;
    e.state.rejected = (h[15] & kRejected) != 0;
    return e;
}

void Backlog::update(const Entry& entry, State state) {
    uint8_t* h = buffer_.data() + entry.offset;
    h[14] = state.outstanding;
    h[15] = flagsOf(state);
}

void Backlog::clearOutstanding() noexcept {
    size_t offset = head_;
    for (size_t i = 0; i < count_; ++i) {
        offset = resolve(offset);
        buffer_[offset + 14] = 0;
        offset = offset + kHeaderSize + payloadSize(offset);
    }
}

bool Backlog::fitsInBuffer(size_t entrySize) const noexcept {
    const size_t cap = buffer_.size();
    if (count_ == 0) {
        return entrySize <= cap;
    }
    if (tail_ > head_) {
        // Free: [tail, cap) and [0, head).
        return cap - tail_ >= entrySize || head_ > entrySize;
    }
    // Free: [tail, head) (tail == head: full).
    return tail_ < head_ && head_ - tail_ >= entrySize;
}

bool Backlog::fits(size_t payloadSize) const noexcept {
    const size_t entrySize = kHeaderSize + payloadSize;
    if (payloadSize > kMaxPayload || used_ + entrySize > bound_) {
        return false;
    }
    // Growing re-lays the entries from offset 0, which always makes room then.
    return fitsInBuffer(entrySize) || buffer_.size() < bound_;
}

void Backlog::grow(size_t entrySize) {
    const size_t wanted = std::max({buffer_.size() * 2, kInitialCapacity, used_ + entrySize});
    std::vector<uint8_t> bigger(std::min(wanted, bound_));
    size_t out = 0;
    size_t offset = head_;
    size_t newSend = 0;
    size_t newHint = 0;
    for (size_t i = 0; i < count_; ++i) {
        offset = resolve(offset);
        const size_t size = kHeaderSize + payloadSize(offset);
        if (i == sendIndex_) {
            newSend = out;
        }
        if (i == hintIndex_) {
            newHint = out;
        }
        std::memcpy(bigger.data() + out, buffer_.data() + offset, size);
        out += size;
        offset += size;
    }
    if (sendIndex_ >= count_) {
        newSend = out;
    }
    if (hintIndex_ >= count_) {
        newHint = out;
    }
    buffer_.swap(bigger);
    head_ = 0;
    tail_ = out == buffer_.size() ? 0 : out;
    sendOffset_ = newSend == buffer_.size() ? 0 : newSend;
    hintOffset_ = newHint == buffer_.size() ? 0 : newHint;
}

bool Backlog::push(MessageKey key, std::span<const uint8_t> payload, bool spooled) {
    if (!fits(payload.size())) {
        return false;
    }
    const size_t entrySize = kHeaderSize + payload.size();
    if (!fitsInBuffer(entrySize)) {
        grow(entrySize);
    }
    const size_t cap = buffer_.size();
    if (count_ == 0) {
        head_ = tail_ = sendOffset_ = hintOffset_ = 0;
    } else if (tail_ > head_ && cap - tail_ < entrySize) {
        if (cap - tail_ >= kHeaderSize) {
            put(buffer_.data() + tail_ + 12, kWrap, 2);
        }
        if (sendIndex_ == count_ && sendOffset_ == tail_) {
            sendOffset_ = 0;
        }
        if (hintIndex_ == count_ && hintOffset_ == tail_) {
            hintOffset_ = 0;
        }
        tail_ = 0;
    }
    uint8_t* h = buffer_.data() + tail_;
    put(h, key.epoch, 8);
    put(h + 8, key.counter, 4);
    put(h + 12, payload.size(), 2);
    h[14] = 0;
    h[15] = spooled ? kSpooled : 0;
    if (!payload.empty()) {
        std::memcpy(h + kHeaderSize, payload.data(), payload.size());
    }
    if (sendIndex_ == count_) {
        sendOffset_ = tail_;
    }
    if (hintIndex_ == count_) {
        hintOffset_ = tail_;
    }
    tail_ += entrySize;
    if (tail_ == cap) {
        tail_ = 0;
    }
    used_ += entrySize;
    ++count_;
    return true;
}

Backlog::Entry Backlog::front() const {
    if (count_ == 0) {
        return {};
    }
    return entryAt(resolve(head_));
}

void Backlog::popFront() {
    if (count_ == 0) {
        return;
    }
    head_ = resolve(head_);
    used_ -= kHeaderSize + payloadSize(head_);
    const size_t next = nextOffset(head_);
    --count_;
    if (sendIndex_ > 0) {
        --sendIndex_;
    } else {
        sendOffset_ = next;
    }
    if (hintIndex_ > 0) {
        --hintIndex_;
    } else {
        hintOffset_ = next;
    }
    head_ = next;
    if (count_ == 0) {
        head_ = tail_ = sendOffset_ = hintOffset_ = 0;
        sendIndex_ = hintIndex_ = 0;
    }
}

Backlog::Entry Backlog::nextUnsent() const {
    if (sendIndex_ >= count_) {
        return {};
    }
    return entryAt(resolve(sendOffset_));
}

void Backlog::markSent() {
    if (sendIndex_ >= count_) {
        return;
    }
    sendOffset_ = nextOffset(resolve(sendOffset_));
    ++sendIndex_;
}

void Backlog::rewindSend() noexcept {
    sendOffset_ = head_;
    sendIndex_ = 0;
}

Backlog::Entry Backlog::find(MessageKey key, size_t limit) {
    limit = std::min(limit, count_);
    if (limit == 0) {
        return {};
    }
    // From the hint to the limit, then from the head to the hint.
    if (hintIndex_ >= limit) {
        hintIndex_ = 0;
        hintOffset_ = head_;
    }
    size_t offset = hintOffset_;
    size_t index = hintIndex_;
    for (size_t n = 0; n < limit; ++n) {
        offset = resolve(offset);
        const uint8_t* h = buffer_.data() + offset;
        if (get(h + 8, 4) == key.counter && get(h, 8) == key.epoch) {
            // The next acknowledgement is most likely for the entry after this one.
            hintOffset_ = nextOffset(offset);
            hintIndex_ = index + 1;
            if (hintIndex_ >= count_) {
                hintIndex_ = 0;
                hintOffset_ = head_;
            }
            return entryAt(offset);
        }
        offset = nextOffset(offset);
        if (++index == limit) {
            index = 0;
            offset = head_;
        }
    }
    return {};
}

}  // namespace bridge::delivery
