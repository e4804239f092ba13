// The counters of one stream (one device's messages on one subject): what was handed to
// the publishing thread, what the server confirmed, and what was lost and why. Written by
// the stream's producer and by the publishing thread, read by anyone without a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bridge::nats {

// Why a message did not reach the server (or may not have). Every message handed to a
// producer ends as published or as exactly one of these.
enum class Loss : uint8_t {
    HandOffFull,          // the producer's ring was full: the publishing thread fell behind
    NoConnection,         // the client had closed the connection for good (being replaced)
    ReconnectBufferFull,  // disconnected, and the client's reconnect buffer was full
    RefusedByClient,      // the client refused the message (status in the log)
    RejectedByServer,     // the server answered it with -ERR (a permissions violation)
    UnconfirmedAtBreak,   // sent, not confirmed when the connection broke: may have arrived
    UnsentAtStop,         // still in the client's reconnect buffer when stop gave up
    UnconfirmedAtStop,    // sent, not confirmed when stop gave up waiting: may have arrived
    // Acknowledged delivery (JetStream streams; RejectedByServer is theirs too):
    BacklogFull,    // no acknowledgements, the backlog's memory bound reached, no spool
    SpoolFull,      // the spool reached its size bound
    SpoolError,     // the spool could not write a message or read it back
    PendingAtStop,  // not acknowledged when stop (or removal) ended, and no spool took it
    // Core publishing again:
    UnhandedAtStop,  // still in the hand-off when stop gave up: the link did not keep up
};
inline constexpr size_t kLossReasons = 13;

// How the stop line and the tests name each reason.
std::string_view lossText(Loss reason) noexcept;
// True for the reasons whose messages may still have reached the server.
constexpr bool mayHaveArrived(Loss reason) noexcept {
    return reason == Loss::UnconfirmedAtBreak || reason == Loss::UnconfirmedAtStop;
}

class StreamCounters {
public:
    struct Snapshot {
        uint64_t offered = 0;    // handed to the producer's ring
        uint64_t accepted = 0;   // taken by the client (its buffer or the socket)
        uint64_t published = 0;  // confirmed: the server has read it
        uint64_t pending = 0;    // offered, neither published nor lost yet
        std::array<uint64_t, kLossReasons> lost{};
        uint64_t lostTotal() const noexcept;
        // Handed to the ring or lost before it: every message the stream was given.
        uint64_t given() const noexcept { return offered + lost[0]; }
    };

    // One consistent-enough view: published and lost are read before offered, so pending
    // is never negative (a message is offered before it is published or lost).
    Snapshot snapshot() const noexcept;

    // --- the producer (one thread at a time per stream)
    void countOffered() noexcept { offered_.fetch_add(1, std::memory_order_release); }
    // Messages a stream starts with (a spool's, from an earlier run): before its first offer.
    void countCarriedOver(uint64_t n) noexcept { offered_.fetch_add(n, std::memory_order_release); }
    void countHandOffFull() noexcept { add(Loss::HandOffFull, 1); }

    // --- the publishing thread
    void countAccepted() noexcept { accepted_.fetch_add(1, std::memory_order_relaxed); }
    uint64_t accepted() const noexcept { return accepted_.load(std::memory_order_relaxed); }
    void countPublished(uint64_t n) noexcept { published_.fetch_add(n, std::memory_order_release); }
    void countLost(Loss reason, uint64_t n) noexcept { add(reason, n); }

    uint64_t published() const noexcept { return published_.load(std::memory_order_acquire); }
    uint64_t offered() const noexcept { return offered_.load(std::memory_order_acquire); }
    uint64_t lost(Loss reason) const noexcept {
        return lost_[static_cast<size_t>(reason)].load(std::memory_order_acquire);
    }

private:
    void add(Loss reason, uint64_t n) noexcept {
        lost_[static_cast<size_t>(reason)].fetch_add(n, std::memory_order_release);
    }

    // The producer's counter on a cache line of its own; the publisher's on another.
    alignas(64) std::atomic<uint64_t> offered_{0};
    alignas(64) std::atomic<uint64_t> accepted_{0};
    std::atomic<uint64_t> published_{0};
    std::array<std::atomic<uint64_t>, kLossReasons> lost_{};
};

}  // namespace bridge::nats
