// One stream's messages not yet acknowledged, oldest first, in a compact byte ring:
// each entry is a 16-byte header (message ID, length, delivery state) and the payload
// bytes, back to back, so a backlog of 10-byte messages costs 26 bytes each (a client
// message object per packet costs about 530). The ring grows by doubling up to its
// bound; past the bound push() refuses.
//
// Two positions move through it besides the head: the send position (entries before
// it have been handed to the client in the current pass) and a look-up hint (where the
// last acknowledgement was found: acknowledgements arrive almost always in order, so
// the next one is found at the next entry).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bridge::delivery {

struct MessageKey {
    uint64_t epoch = 0;
    uint32_t counter = 0;
    bool operator==(const MessageKey&) const = default;
};

class Backlog {
public:
    // Delivery state of an entry, kept in its header.
    struct State {
        uint8_t outstanding = 0;  // sends not yet answered
        bool acked = false;       // the stream has it
        bool probe = false;       // re-sent while the stream was failing
        bool spooled = false;     // came from the spool (a copy is still on disk)
        bool rejected = false;    // refused by the stream for good (counted lost)
    };
    struct Entry {
        bool valid = false;
        MessageKey key;
        std::span<const uint8_t> payload;  // valid until the ring changes
        State state;
        size_t offset = 0;
    };

    static constexpr size_t kHeaderSize = 16;
    static constexpr size_t kMaxPayload = 0xFFFE;

    // `bound`: the most bytes the ring may take (headers and payloads), at least 4 KiB.
    explicit Backlog(size_t bound);

    // Appends at the tail; false (and nothing changes) when it does not fit the bound.
    bool push(MessageKey key, std::span<const uint8_t> payload, bool spooled = false);
    // True if an entry of this payload size would fit now.
    bool fits(size_t payloadSize) const noexcept;
    void popFront();

    bool empty() const noexcept { return count_ == 0; }
    size_t size() const noexcept { return count_; }
    size_t bytesUsed() const noexcept { return used_; }
    size_t bound() const noexcept { return bound_; }
    size_t capacity() const noexcept { return buffer_.size(); }

    Entry front() const;
    // Writes an entry's state back into its header.
    void update(const Entry& entry, State state);
    // No send of any entry is outstanding any more (the connection they went on is gone).
    void clearOutstanding() noexcept;

    // The send position: entries before it were sent in this pass.
    bool hasUnsent() const noexcept { return sendIndex_ < count_; }
    size_t sentCount() const noexcept { return sendIndex_; }
    Entry nextUnsent() const;  // requires hasUnsent()
    void markSent();           // moves the send position one entry on
    void rewindSend() noexcept;

    // The entry with this key among the first `limit` entries, or an empty Entry.
    Entry find(MessageKey key, size_t limit);

    // Calls f(Entry) for every entry, oldest first.
    template <typename F>
    void forEach(F&& f) const {
        size_t offset = head_;
        for (size_t i = 0; i < count_; ++i) {
            offset = resolve(offset);
            f(entryAt(offset));
            offset = offset + kHeaderSize + payloadSize(offset);
        }
    }

private:
    size_t resolve(size_t offset) const noexcept;  // follows a wrap at the end
    size_t payloadSize(size_t offset) const noexcept;
    Entry entryAt(size_t offset) const;
    size_t nextOffset(size_t offset) const noexcept;
    bool fitsInBuffer(size_t entrySize) const noexcept;
    void grow(size_t entrySize);

    size_t bound_;
    std::vector<uint8_t> buffer_;
    size_t head_ = 0;  // offset of the oldest entry
    size_t tail_ = 0;  // offset where the next entry goes
    size_t used_ = 0;  // header and payload bytes of the entries
    size_t count_ = 0;
    size_t sendOffset_ = 0;
    size_t sendIndex_ = 0;
    size_t hintOffset_ = 0;
    size_t hintIndex_ = 0;
};

}  // namespace bridge::delivery
