// The UDP socket of one implicit connection: bound to a local port on all interfaces,
// non-blocking, receiving in batches (recvmmsg) and sending to the device.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "net/Fd.h"

namespace eipScanner::net {

class UdpSocket {
public:
    // Binds INADDR_ANY:`port` without SO_REUSEADDR, so a port in use fails at once.
    // Throws std::runtime_error("cannot bind local UDP port N: Address already in use").
    static UdpSocket bind(uint16_t port);

    // Sends one datagram to `address`:`port` (host byte order) without blocking; false
    // when the kernel did not take it (the caller counts it as lost).
    bool sendTo(std::span<const uint8_t> datagram, uint32_t address, uint16_t port) noexcept;

    [[nodiscard]] int fd() const noexcept { return fd_.get(); }
    [[nodiscard]] uint16_t localPort() const noexcept { return port_; }

private:
    UdpSocket(Fd fd, uint16_t port) noexcept : fd_(std::move(fd)), port_(port) {}

    Fd fd_;
    uint16_t port_ = 0;
};

// Buffers for receiving up to kSlots datagrams of up to `slotSize` bytes with one
// recvmmsg call, allocated once. Longer datagrams are reported as truncated, never
// overflow.
class UdpBatch {
public:
    static constexpr size_t kSlots = 64;

    explicit UdpBatch(size_t slotSize);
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

}  // namespace eipScanner::net
