// UDP sockets for implicit connections: bound to a local port on all interfaces,
// non-blocking, receiving in batches (recvmmsg) and sending to the device. One socket per
// connection, or one port shared by many connections and the threads that service them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "net/Deadline.h"
#include "net/Fd.h"

namespace eipScanner::net {

class SendBatch;

// A local UDP port that cannot be bound; `error()` is the errno (EADDRINUSE: another
// socket has it, EACCES: a privileged port).
class PortUnavailable : public std::runtime_error {
public:
    PortUnavailable(uint16_t port, int error);
    [[nodiscard]] uint16_t port() const noexcept { return port_; }
    [[nodiscard]] int error() const noexcept { return error_; }

private:
    uint16_t port_;
    int error_;
};

class UdpSocket {
public:
    // Binds INADDR_ANY:`port` without SO_REUSEADDR, so a port in use fails at once (port 0:
    // one the system picks, which localPort() then names).
    // Throws PortUnavailable("cannot bind local UDP port N: Address already in use").
    static UdpSocket bind(uint16_t port);
    // Binds INADDR_ANY:`port` with SO_REUSEPORT: every socket so bound by this user joins
    // the port's group, and the kernel hands each datagram to one member (by the hash of
    // its addresses, unless steerByPayloadByte says otherwise). Throws as bind() does.
    static UdpSocket bindShared(uint16_t port);
    // Hands each datagram that arrives at this socket's group to the member whose index
    // (in the order the members were bound) is the byte at `offset` of the UDP payload:
    // a classic BPF program on the group (SO_ATTACH_REUSEPORT_CBPF). A datagram too short
    // for it goes to member 0; an index beyond the group, to the member the hash picks.
    // Throws std::runtime_error when the kernel refuses the program.
    void steerByPayloadByte(uint32_t offset);
    // Asks for a receive queue of `bytes` (the kernel caps it at net.core.rmem_max); a
    // refusal is harmless: the default stays.
    void requestReceiveBuffer(int bytes) const noexcept;

    // Sends one datagram to `address`:`port` (host byte order) without blocking; false
    // when the kernel did not take it (the caller counts it as lost).
    // While the socket gathers its sends (gatherSends), a datagram that fits is queued
    // instead (true) and goes out at the next flushSends().
    bool sendTo(std::span<const uint8_t> datagram, uint32_t address, uint16_t port) const noexcept;

    // The sends of one thread's turn (the O->T datagrams of many connections due at one
    // wake-up) go out together with sendmmsg at flushSends(), or at once when the queue is
    // full. For the one thread that uses the socket.
    void gatherSends();
    // Sends what is queued; the number of datagrams the kernel did not take.
    size_t flushSends() const noexcept;
    // Queued datagrams the kernel did not take, in all.
    [[nodiscard]] uint64_t gatheredSendFailures() const noexcept;

    [[nodiscard]] int fd() const noexcept { return fd_.get(); }
    [[nodiscard]] uint16_t localPort() const noexcept { return port_; }

    UdpSocket(UdpSocket&&) noexcept;
    UdpSocket& operator=(UdpSocket&&) noexcept;
    ~UdpSocket();

private:
    UdpSocket(Fd fd, uint16_t port) noexcept;
    static UdpSocket bindWith(uint16_t port, bool shared);
    bool sendNow(std::span<const uint8_t> datagram, uint32_t address, uint16_t port) const noexcept;

    Fd fd_;
    uint16_t port_ = 0;
    std::unique_ptr<SendBatch> gathered_;
};

// The queue of a socket that gathers its sends: up to kSlots datagrams of up to
// kSlotSize bytes (a longer one goes out at once), allocated once.
class SendBatch {
public:
    static constexpr size_t kSlots = 64;
    static constexpr size_t kSlotSize = 512;

    SendBatch();
    SendBatch(const SendBatch&) = delete;
    SendBatch& operator=(const SendBatch&) = delete;

    // False when the datagram does not fit a slot or the queue is full.
    bool add(std::span<const uint8_t> datagram, uint32_t address, uint16_t port) noexcept;
    // Sends the queue on `fd` and empties it; the number the kernel did not take.
    size_t flush(int fd) noexcept;
    [[nodiscard]] size_t size() const noexcept { return count_; }
    [[nodiscard]] uint64_t failures() const noexcept { return failures_; }

private:
    std::vector<uint8_t> buffers_;  // kSlots x kSlotSize
    std::array<sockaddr_in, kSlots> targets_{};
    std::array<iovec, kSlots> iovecs_{};
    std::array<mmsghdr, kSlots> headers_{};
    size_t count_ = 0;
    uint64_t failures_ = 0;
};

// Buffers for receiving up to kSlots datagrams of up to `slotSize` bytes with one
// recvmmsg call, allocated once. Longer datagrams are reported as truncated, never
// overflow.
class UdpBatch {
public:
    static constexpr size_t kSlots = 64;
    // The largest UDP payload of an IPv4 datagram that Ethernet (1500-byte MTU) carries
    // unfragmented: 1500 - 20 (IPv4 header) - 8 (UDP header).
    static constexpr size_t kLargestUnfragmented = 1472;

    explicit UdpBatch(size_t slotSize = kLargestUnfragmented);
    UdpBatch(const UdpBatch&) = delete;
    UdpBatch& operator=(const UdpBatch&) = delete;

    // Receives what is waiting, without blocking; returns the number of datagrams (0 when
    // none). A short batch means the socket is drained.
    size_t receive(const UdpSocket& socket) noexcept;

    [[nodiscard]] std::span<const uint8_t> datagram(size_t index) const noexcept;
    [[nodiscard]] bool truncated(size_t index) const noexcept;
    // The sender's IPv4 address in host byte order (0 for another family).
    [[nodiscard]] uint32_t sourceAddress(size_t index) const noexcept;

private:
    size_t slotSize_;
    std::vector<uint8_t> buffers_;  // kSlots x slotSize_
    std::array<sockaddr_in, kSlots> sources_{};
    std::array<iovec, kSlots> iovecs_{};
    std::array<mmsghdr, kSlots> headers_{};
    size_t filled_ = 0;  // slots the last receive filled
};

// Reads one socket in batches and hands out its datagrams one at a time, the clock read
// per datagram; what a call did not get to stays pending for the next call.
class DatagramReader {
public:
    // Slots of `slotSize` bytes: a longer datagram is handed out as truncated.
    explicit DatagramReader(size_t slotSize = UdpBatch::kLargestUnfragmented)
        : batch_(std::make_unique<UdpBatch>(slotSize)) {}

    // Hands each waiting datagram to `handle(source, bytes, truncated, now)`, first those
    // left over from the last call, then new batches from `socket`. Returns when the
    // socket is drained, when `handle` returns false, or at `until` (the rest waits); with
    // `readOnce`, one batch is read even when `until` has already passed. An exception of
    // `handle` propagates; its datagram counts as handed out.
    template <typename Handle>
    void receive(const UdpSocket& socket, Clock::time_point until, bool readOnce, Handle&& handle);
    [[nodiscard]] bool hasPending() const noexcept { return next_ < count_; }

private:
    // False when `handle` asked to stop.
    template <typename Handle>
    bool deliverPending(Clock::time_point until, Handle& handle);

    std::unique_ptr<UdpBatch> batch_;
    size_t count_ = 0;
    size_t next_ = 0;
};

template <typename Handle>
bool DatagramReader::deliverPending(Clock::time_point until, Handle& handle) {
    while (next_ < count_) {
        const Clock::time_point now = Clock::now();
        if (now >= until) {
            return true;  // the rest waits for the next call
        }
        const size_t index = next_++;
        if (!handle(batch_->sourceAddress(index), batch_->datagram(index), batch_->truncated(index),
                    now)) {
            return false;
        }
    }
    return true;
}

template <typename Handle>
void DatagramReader::receive(const UdpSocket& socket, Clock::time_point until, bool readOnce,
                             Handle&& handle) {
    if (!deliverPending(until, handle)) {
        return;
    }
    while (!hasPending() && (readOnce || Clock::now() < until)) {
        readOnce = false;
        count_ = batch_->receive(socket);
        next_ = 0;
        const bool drained = count_ < UdpBatch::kSlots;
        if (!deliverPending(until, handle) || drained) {
            return;
        }
    }
}

}  // namespace eipScanner::net
