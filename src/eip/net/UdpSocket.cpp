#include "net/UdpSocket.h"

#include <arpa/inet.h>
#include <linux/filter.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "net/SystemError.h"

namespace eipScanner::net {

namespace {

// A deeper receive queue absorbs bursts at high packet rates; a failure is harmless.
constexpr int kReceiveBufferBytes = 1 << 20;

}  // namespace

PortUnavailable::PortUnavailable(uint16_t port, int error)
    : std::runtime_error("cannot bind local UDP port " + std::to_string(port) + ": " +
                         systemErrorText(error)),
      port_(port),
      error_(error) {}

UdpSocket UdpSocket::bindWith(uint16_t port, bool shared) {
    Fd fd = Fd::socket(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!fd.valid()) {
        throw std::runtime_error("cannot create a UDP socket: " + systemErrorText(errno));
    }
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes,
                       sizeof kReceiveBufferBytes);
    const int one = 1;
    if (shared && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        throw std::runtime_error("cannot share local UDP port " + std::to_string(port) + ": " +
                                 systemErrorText(errno));
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    sockaddr addr{};
    std::memcpy(&addr, &local, sizeof local);
    if (::bind(fd.get(), &addr, sizeof local) != 0) {
        throw PortUnavailable(port, errno);
    }
    // Port 0 lets the system pick one: the one it picked.
    socklen_t length = sizeof addr;
    if (port == 0 && ::getsockname(fd.get(), &addr, &length) == 0) {
        std::memcpy(&local, &addr, sizeof local);
        port = ntohs(local.sin_port);
    }
    return UdpSocket(std::move(fd), port);
}

UdpSocket UdpSocket::bind(uint16_t port) {
    return bindWith(port, false);
}

UdpSocket UdpSocket::bindShared(uint16_t port) {
    return bindWith(port, true);
}

void UdpSocket::requestReceiveBuffer(int bytes) const noexcept {
    (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void UdpSocket::steerByPayloadByte(uint32_t offset) {
    // A = payload[offset]; return A. For a reuseport group the program sees the datagram
    // from the UDP payload on, and its result is the index of the member to receive it.
    std::array<sock_filter, 2> code{{
        {BPF_LD | BPF_B | BPF_ABS, 0, 0, offset},
        {BPF_RET | BPF_A, 0, 0, 0},
    }};
    sock_fprog program{};
    program.len = static_cast<unsigned short>(code.size());
    program.filter = code.data();
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) !=
        0) {
        throw std::runtime_error("cannot steer local UDP port " + std::to_string(port_) +
                                 " by connection ID: " + systemErrorText(errno));
    }
}

UdpSocket::UdpSocket(Fd fd, uint16_t port) noexcept : fd_(std::move(fd)), port_(port) {}
UdpSocket::UdpSocket(UdpSocket&&) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&&) noexcept = default;
UdpSocket::~UdpSocket() {
    if (gathered_ && fd_.valid()) {
        (void)gathered_->flush(fd_.get());
    }
}

void UdpSocket::gatherSends() {
    if (!gathered_) {
        gathered_ = std::make_unique<SendBatch>();
    }
}

size_t UdpSocket::flushSends() const noexcept {
    return gathered_ ? gathered_->flush(fd_.get()) : 0;
}

uint64_t UdpSocket::gatheredSendFailures() const noexcept {
    return gathered_ ? gathered_->failures() : 0;
}

bool UdpSocket::sendTo(std::span<const uint8_t> datagram, uint32_t address,
                       uint16_t port) const noexcept {
    if (gathered_) {
        if (gathered_->add(datagram, address, port)) {
            return true;
        }
        if (gathered_->size() == SendBatch::kSlots) {
            (void)gathered_->flush(fd_.get());
            if (gathered_->add(datagram, address, port)) {
                return true;
            }
        }
    }
    return sendNow(datagram, address, port);
}

SendBatch::SendBatch() : buffers_(kSlots * kSlotSize) {
    for (size_t i = 0; i < kSlots; ++i) {
        iovecs_[i].iov_base = buffers_.data() + i * kSlotSize;
        msghdr& header = headers_[i].msg_hdr;
        header.msg_name = &targets_[i];
        header.msg_namelen = sizeof(sockaddr_in);
        header.msg_iov = &iovecs_[i];
        header.msg_iovlen = 1;
    }
}

bool SendBatch::add(std::span<const uint8_t> datagram, uint32_t address, uint16_t port) noexcept {
    if (count_ == kSlots || datagram.size() > kSlotSize) {
        return false;
    }
    std::memcpy(buffers_.data() + count_ * kSlotSize, datagram.data(), datagram.size());
    iovecs_[count_].iov_len = datagram.size();
    sockaddr_in& target = targets_[count_];
    target = {};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(address);
    target.sin_port = htons(port);
    ++count_;
    return true;
}

size_t SendBatch::flush(int fd) noexcept {
    size_t done = 0;
    size_t failed = 0;
    while (done < count_) {
        const int sent = ::sendmmsg(fd, headers_.data() + done,
                                    static_cast<unsigned>(count_ - done), MSG_DONTWAIT);
        if (sent > 0) {
            done += static_cast<size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else {
            ++failed;  // the first of the rest was refused (buffer full, no route): skip it
            ++done;
        }
    }
    count_ = 0;
    failures_ += failed;
    return failed;
}

bool UdpSocket::sendNow(std::span<const uint8_t> datagram, uint32_t address,
                        uint16_t port) const noexcept {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(address);
    target.sin_port = htons(port);
    sockaddr addr{};
    std::memcpy(&addr, &target, sizeof target);
    for (;;) {
        const ssize_t sent = ::sendto(fd_.get(), datagram.data(), datagram.size(), MSG_DONTWAIT,
                                      &addr, sizeof target);
        if (sent >= 0) {
            return static_cast<size_t>(sent) == datagram.size();
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

UdpBatch::UdpBatch(size_t slotSize)
    : slotSize_(std::max<size_t>(slotSize, 1)), buffers_(kSlots * slotSize_) {
    for (size_t i = 0; i < kSlots; ++i) {
        iovecs_[i].iov_base = buffers_.data() + i * slotSize_;
        iovecs_[i].iov_len = slotSize_;
        msghdr& header = headers_[i].msg_hdr;
        header.msg_name = &sources_[i];
        header.msg_namelen = sizeof(sockaddr_in);
        header.msg_iov = &iovecs_[i];
        header.msg_iovlen = 1;
    }
}

size_t UdpBatch::receive(const UdpSocket& socket) noexcept {
    // recvmmsg writes msg_len and msg_flags and shortens msg_namelen to the sender's
    // address; only the name lengths of the slots it filled last time need restoring.
    for (size_t i = 0; i < filled_; ++i) {
        headers_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    filled_ = 0;
    for (;;) {
        const int got = ::recvmmsg(socket.fd(), headers_.data(), kSlots, MSG_DONTWAIT, nullptr);
        if (got >= 0) {
            filled_ = static_cast<size_t>(got);
            return filled_;
        }
        if (errno != EINTR) {
            return 0;  // EAGAIN: nothing waiting; anything else: nothing usable
        }
    }
}

std::span<const uint8_t> UdpBatch::datagram(size_t index) const noexcept {
    const size_t length = std::min<size_t>(headers_[index].msg_len, slotSize_);
    return std::span<const uint8_t>(buffers_.data() + index * slotSize_, length);
}

bool UdpBatch::truncated(size_t index) const noexcept {
    return (headers_[index].msg_hdr.msg_flags & MSG_TRUNC) != 0;
}

uint32_t UdpBatch::sourceAddress(size_t index) const noexcept {
    if (headers_[index].msg_hdr.msg_namelen < sizeof(sockaddr_in) ||
        sources_[index].sin_family != AF_INET) {
        return 0;
    }
    return ntohl(sources_[index].sin_addr.s_addr);
}

}  // namespace eipScanner::net
