#include "bridge/nats/HandOff.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <ctime>

namespace bridge::nats {

namespace {

size_t roundedCapacity(size_t requested) {
    return std::bit_ceil(
        std::clamp(requested, HandOffRing::kMinCapacity, HandOffRing::kMaxCapacity));
}

// futex(2) on a 32-bit word: the kernel compares the word with `expected` and sleeps only
// while they are equal, so a wake between our check and the sleep is never lost.
void futexWait(std::atomic<uint32_t>& word, uint32_t expected, std::chrono::nanoseconds timeout) {
    const auto ns = std::max<int64_t>(timeout.count(), 0);
    timespec relative{};
    relative.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    relative.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the system call's own interface
    (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
                    &relative, nullptr, 0);
}

void futexWakeAll(std::atomic<uint32_t>& word) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
    (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
                    nullptr, 0);
}

}  // namespace

HandOffRing::HandOffRing(size_t capacityBytes)
    : capacity_(roundedCapacity(capacityBytes)),
      mask_(capacity_ - 1),
      // Not zeroed: pages the ring never reaches are never touched.
      buffer_(std::make_unique_for_overwrite<uint8_t[]>(capacity_)) {}

std::optional<std::span<uint8_t>> HandOffRing::reserve(size_t maxBytes) noexcept {
    const size_t need = footprint(maxBytes);
    if (need > capacity_) {
        return std::nullopt;
    }
    const uint64_t head = head_.load(std::memory_order_relaxed);  // our own
    const size_t offset = static_cast<size_t>(head & mask_);
    const size_t untilEnd = capacity_ - offset;
    const size_t pad = untilEnd < need ? untilEnd : 0;  // a record never wraps around
    if (head + pad + need - tailSeen_ > capacity_) {
        tailSeen_ = tail_.load(std::memory_order_acquire);
        if (head + pad + need - tailSeen_ > capacity_) {
            return std::nullopt;
        }
    }
    if (pad != 0) {
        // Room of at least one header: every record's size is a multiple of 16.
        const Header wrap{0, 0, 0, kWrap};
        std::memcpy(at(head), &wrap, sizeof wrap);
    }
    reserved_ = head + pad;
    return std::span<uint8_t>(at(reserved_) + kHeaderBytes, maxBytes);
}

void HandOffRing::commit(uint32_t stream, uint32_t dataBytes, size_t payloadBytes) noexcept {
    const Header header{stream, dataBytes, static_cast<uint32_t>(payloadBytes), kRecord};
    std::memcpy(at(reserved_), &header, sizeof header);
    head_.store(reserved_ + footprint(payloadBytes), std::memory_order_release);
}

std::optional<Record> HandOffRing::front() noexcept {
    while (true) {
        if (read_ == headSeen_) {
            headSeen_ = head_.load(std::memory_order_acquire);
            if (read_ == headSeen_) {
                return std::nullopt;
            }
        }
        Header header{};
        std::memcpy(&header, at(read_), sizeof header);
        if (header.kind == kWrap) {
            read_ += capacity_ - static_cast<size_t>(read_ & mask_);
            continue;
        }
        frontBytes_ = header.payloadBytes;
        return Record{
            header.stream, header.dataBytes, {at(read_) + kHeaderBytes, header.payloadBytes}};
    }
}

void HandOffRing::pop() noexcept {
    read_ += footprint(frontBytes_);
    tail_.store(read_, std::memory_order_release);
}

size_t HandOffRing::bytesWaiting() const noexcept {
    const uint64_t tail = tail_.load(std::memory_order_acquire);
    const uint64_t head = head_.load(std::memory_order_acquire);
    return head >= tail ? static_cast<size_t>(head - tail) : 0;
}

void Waker::notify() noexcept {
    // Pairs with the fence in park(): either the publisher sees the record we committed
    // before it sleeps, or we see that it parks and wake it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (parked_.load(std::memory_order_relaxed) &&
        parked_.exchange(false, std::memory_order_acq_rel)) {
        word_.fetch_add(1, std::memory_order_release);
        futexWakeAll(word_);
    }
}

void Waker::park() noexcept {
    parked_.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void Waker::sleep(uint32_t ticket, std::chrono::nanoseconds timeout) noexcept {
    futexWait(word_, ticket, timeout);
    parked_.store(false, std::memory_order_relaxed);
}

void Waker::pause(std::chrono::nanoseconds timeout) noexcept {
    futexWait(word_, word_.load(std::memory_order_acquire), timeout);
}

void Waker::wakeNow() noexcept {
    word_.fetch_add(1, std::memory_order_release);
    futexWakeAll(word_);
}

}  // namespace bridge::nats
