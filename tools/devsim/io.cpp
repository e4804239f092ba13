// Class 1 I/O: cyclic T->O production in sendmmsg batches, O->T consumption and time-outs.
#include "device.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "internal.h"

namespace devsim {

Device::SendBatch::SendBatch(Stats& stats) : stats_(stats), buffer_(kCapacity * kSlotSize) {}

std::span<uint8_t> Device::SendBatch::slot() {
    return std::span<uint8_t>(buffer_).subspan(count_ * kSlotSize, kSlotSize);
}

void Device::SendBatch::commit(size_t length, const sockaddr_in& to) {
    if (length == 0) {
        return;
    }
    addresses_[count_] = to;
    iov_[count_] = iovec{buffer_.data() + count_ * kSlotSize, length};
    messages_[count_] = mmsghdr{};
    messages_[count_].msg_hdr.msg_name = &addresses_[count_];
    messages_[count_].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    messages_[count_].msg_hdr.msg_iov = &iov_[count_];
    messages_[count_].msg_hdr.msg_iovlen = 1;
    if (++count_ == kCapacity) {
        flush();
    }
}

void Device::SendBatch::flush() {
    size_t done = 0;
    while (done < count_) {
        int sent = ::sendmmsg(fd_, messages_.data() + done, static_cast<unsigned>(count_ - done),
                              MSG_DONTWAIT);
        if (sent > 0) {
            stats_.t2oSent += static_cast<uint64_t>(sent);
            done += static_cast<size_t>(sent);
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            break;  // the socket is full: these packets are lost, as on a busy network
        } else {
            ++done;  // this destination failed; go on with the next one
        }
    }
    count_ = 0;
}

// When the kernel received a datagram, on the steady clock (the stamp is CLOCK_REALTIME;
// `offset` is the difference of the two clocks at the time of the call). A device's
// watchdog runs on arrival: this loop being held up must not count against the originator.
Clock::time_point Device::arrivalTime(const msghdr& header, Clock::duration offset,
                                      Clock::time_point fallback) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
            c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            const auto realtime =
                std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
            const Clock::time_point at(std::chrono::duration_cast<Clock::duration>(realtime) -
                                       offset);
            // A stamp after the read, or long before it, comes from a step of the
            // wall clock between arrival and read: the read time is the better guess.
            if (at > fallback || fallback - at > std::chrono::seconds(10)) {
                return fallback;
            }
            return at;
        }
    }
    return fallback;
}

void Device::receiveDatagrams() {
    constexpr size_t kBatch = 32;
    constexpr size_t kSize = 1024;
    constexpr size_t kControl = CMSG_SPACE(sizeof(timespec));
    // One loop thread: the buffers are set up once, not zeroed on every call.
    static std::vector<uint8_t> buffers(kBatch * kSize);
    alignas(cmsghdr) static std::array<std::array<uint8_t, kControl>, kBatch> controls{};
    static std::array<mmsghdr, kBatch> messages{};
    static std::array<iovec, kBatch> iov{};
    // Bounded per loop turn so that production and sessions get their share.
    for (int round = 0; round < 32; ++round) {
        for (size_t i = 0; i < kBatch; ++i) {
            iov[i] = iovec{buffers.data() + i * kSize, kSize};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &iov[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = controls[i].data();
            messages[i].msg_hdr.msg_controllen = kControl;
        }
        int n = ::recvmmsg(udp_.get(), messages.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) {
            return;
        }
        const auto now = Clock::now();
        const auto realNow = std::chrono::system_clock::now().time_since_epoch();
        const auto offset =
            std::chrono::duration_cast<Clock::duration>(realNow) - now.time_since_epoch();
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            if (messages[i].msg_hdr.msg_flags & MSG_TRUNC) {
                ++stats_.o2tBad;
                continue;
            }
            handleO2T(wire::Bytes(buffers.data() + i * kSize, messages[i].msg_len),
                      arrivalTime(messages[i].msg_hdr, offset, now));
        }
        if (static_cast<size_t>(n) < kBatch) {
            return;
        }
    }
}

void Device::sendPacket(Connection& c) {
    ++c.packetNumber;
    if (options_.stamped) {
        const auto sent =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
        // Unique across devices on distinct addresses: the address's low half, then the
        // low half of the connection's O->T ID.
        const uint32_t key = (ntohl(options_.address.s_addr) << 16) | (c.o2tId & 0xFFFFU);
        wire::fillStamped(c.scratch, c.packetNumber, key, static_cast<uint64_t>(sent.count()));
    } else {
        wire::fillPattern(c.scratch, c.packetNumber);
    }
    std::span<uint8_t> slot = batch_.slot();
    size_t length = wire::encodeIoDatagram(
        slot, c.t2oId, c.packetNumber, static_cast<uint16_t>(c.packetNumber & 0xFFFFu), c.scratch);
    batch_.commit(length, c.destination);
}

void Device::produce(Clock::time_point now) {
    for (auto& [id, c] : connections_) {
        if (!paused_ && now < c.produceUntil) {
            unsigned sent = 0;
            while (c.nextDue <= now && sent < kCatchUpPerWake) {
                sendPacket(c);
                c.nextDue += c.t2oApi;
                ++sent;
            }
            if (now - c.nextDue > kMaxBacklog) {
                c.nextDue = now + c.t2oApi;
            }
        }
        uint64_t burst = std::min<uint64_t>(c.burstPending, batch_.kCapacity);
        for (uint64_t i = 0; i < burst; ++i) {
            sendPacket(c);
        }
        c.burstPending -= burst;
    }
    batch_.flush();
}

void Device::checkTimeouts(Clock::time_point now) {
    // O->T waiting in the socket arrived in time: this loop may have been held up (a busy
    // machine) while the originator kept sending. Read it before judging.
    const bool late = std::any_of(connections_.begin(), connections_.end(), [&](const auto& e) {
        return now - e.second.lastO2T > e.second.o2tTimeout;
    });
    if (late) {
        receiveDatagrams();
    }
    for (auto it = connections_.begin(); it != connections_.end();) {
        const Connection& c = it->second;
        if (now - c.lastO2T <= c.o2tTimeout) {
            ++it;
            continue;
        }
        ++stats_.o2tTimeouts;
        emit("event o2t-timeout t2o_id=" + hex(c.t2oId, 8) + " o2t_id=" + hex(c.o2tId, 8) +
             " o2t_received=" + std::to_string(stats_.o2tReceived));
        it = connections_.erase(it);
    }
}

void Device::handleO2T(wire::Bytes datagram, Clock::time_point now) {
    auto d = wire::decodeIoDatagram(datagram);
    auto it = d ? connections_.find(d->connectionId) : connections_.end();
    if (it == connections_.end()) {
        ++stats_.o2tBad;
        return;
    }
    Connection& c = it->second;
    if (d->connectedData.size() != c.o2tLength ||
        (c.haveO2TSequence && !wire::seqNewer(d->encapSequence, c.lastO2TSequence))) {
        ++stats_.o2tBad;
        return;
    }
    // CIP sequence count, then the 32-bit run/idle header (bit 0: run); both states are
    // valid traffic and keep the connection alive.
    wire::Reader r(d->connectedData);
    uint16_t cipSequence = 0;
    uint32_t runIdle = 0;
    if (!r.u16(cipSequence) || !r.u32(runIdle)) {
        ++stats_.o2tBad;
        return;
    }
    if (c.haveO2TSequence && now > c.lastO2T) {
        stats_.o2tMaxGap = std::max(stats_.o2tMaxGap, now - c.lastO2T);
    }
    c.haveO2TSequence = true;
    c.lastO2TSequence = d->encapSequence;
    c.lastO2T = std::max(c.lastO2T, now);
    ++stats_.o2tReceived;
}

}  // namespace devsim
