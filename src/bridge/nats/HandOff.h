// The hand-off from a producing thread (a device's servicing thread) to the publishing
// thread: a bounded single-producer/single-consumer ring of variable-length records,
// each one message ready for the wire. The producer never blocks and takes no lock:
// when the ring is full the message is refused and the caller counts it as lost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace bridge::nats {

// One message as the publishing thread sees it; `payload` points into the ring and is
// valid until pop().
struct Record {
    uint32_t stream;     // the stream's slot in the publisher
    uint32_t dataBytes;  // what the debug line reports (the device's data bytes)
    std::span<const uint8_t> payload;
};

// The padding is the point: the producer's and the consumer's fields on cache lines of
// their own, so that neither thread's writes evict what the other reads.
class HandOffRing {  // NOLINT(clang-analyzer-optin.performance.Padding)
public:
    static constexpr size_t kMinCapacity = 4096;
    static constexpr size_t kMaxCapacity = size_t{1} << 30;
    static constexpr size_t kHeaderBytes = 16;

    // The capacity is rounded up to a power of two within the limits above.
    explicit HandOffRing(size_t capacityBytes);

    HandOffRing(const HandOffRing&) = delete;
    HandOffRing& operator=(const HandOffRing&) = delete;
    HandOffRing(HandOffRing&&) = delete;
    HandOffRing& operator=(HandOffRing&&) = delete;
    ~HandOffRing() = default;

    size_t capacity() const noexcept { return capacity_; }
    // The room one record of `payloadBytes` takes (header and alignment included).
    static constexpr size_t footprint(size_t payloadBytes) noexcept {
        return kHeaderBytes + ((payloadBytes + 15) & ~size_t{15});
    }

    // --- producer: reserve, write the payload into the span, commit.
    // Room for a payload of up to maxBytes, or nothing when the ring is full.
    std::optional<std::span<uint8_t>> reserve(size_t maxBytes) noexcept;
    // Makes the reserved record visible with its actual size (at most the reserved size).
    void commit(uint32_t stream, uint32_t dataBytes, size_t payloadBytes) noexcept;

    // --- consumer
    std::optional<Record> front() noexcept;
    void pop() noexcept;

    // Bytes handed off and not yet popped; any thread, a momentary figure.
    size_t bytesWaiting() const noexcept;

private:
    struct Header {
        uint32_t stream;
        uint32_t dataBytes;
        uint32_t payloadBytes;
        uint32_t kind;  // kRecord, or kWrap: the rest of the buffer is unused
    };
    static constexpr uint32_t kRecord = 1;
    static constexpr uint32_t kWrap = 2;

    uint8_t* at(uint64_t position) const noexcept { return buffer_.get() + (position & mask_); }

    // Read by both threads, written by neither after construction.
    const size_t capacity_;
    const uint64_t mask_;
    const std::unique_ptr<uint8_t[]> buffer_;

    // The producer's cache line: what it writes (the consumer reads head_).
    alignas(64) std::atomic<uint64_t> head_{0};
    uint64_t reserved_ = 0;
    uint64_t tailSeen_ = 0;

    // The consumer's cache line (the producer reads tail_).
    alignas(64) std::atomic<uint64_t> tail_{0};
    uint64_t read_ = 0;
    uint64_t headSeen_ = 0;
    uint32_t frontBytes_ = 0;
};

// Wakes the publishing thread when it sleeps for want of work: a producer pays a futex
// wake only when the publisher has announced that it parks.
class Waker {
public:
    // Producer side, after a commit.
    void notify() noexcept;

    // Publisher side: ticket(), then park(), then look for work once more, then sleep(); a
    // notify() after ticket() makes sleep() return at once.
    uint32_t ticket() const noexcept { return word_.load(std::memory_order_acquire); }
    void park() noexcept;
    void sleep(uint32_t ticket, std::chrono::nanoseconds timeout) noexcept;
    void unpark() noexcept { parked_.store(false, std::memory_order_relaxed); }
    // A plain timed wait that producers do not cut short (they are not told to wake us).
    void pause(std::chrono::nanoseconds timeout) noexcept;
    // Wakes the publisher whether or not it parked (stop, new streams).
    void wakeNow() noexcept;

private:
    alignas(64) std::atomic<uint32_t> word_{0};
    std::atomic<bool> parked_{false};
};

}  // namespace bridge::nats
