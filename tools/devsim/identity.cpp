// ListIdentity: the device's answer on TCP (any session state) and on UDP (unicast to its
// address, or broadcast), with the reply delay a target takes from the request.
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <random>

#include "device.h"
#include "internal.h"

namespace devsim {

namespace {

std::chrono::milliseconds maxResponseDelay(const std::array<uint8_t, 8>& context) {
    constexpr long kDefault = 2000, kShortest = 500;
    const long asked = context[0] | (context[1] << 8);
    return std::chrono::milliseconds(asked == 0 ? kDefault : std::max(asked, kShortest));
}

}  // namespace

std::vector<uint8_t> Device::identityReply(const std::array<uint8_t, 8>& context,
                                           uint32_t session) {
    ++stats_.listIdentity;
    wire::EncapHeader header;
    header.command = wire::command::kListIdentity;
    header.session = session;
    header.context = context;
    const std::vector<uint8_t> data = wire::encodeListIdentityData(options_.identity);
    std::vector<uint8_t> out;
    wire::encodeEncap(out, header, data);
    return out;
}

void Device::receiveIdentityRequests(int fd) {
    static std::mt19937 random{std::random_device{}()};
    for (int round = 0; round < 64; ++round) {  // bounded per loop turn
        std::array<uint8_t, 512> buffer;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) {
            return;
        }
        auto header = wire::decodeEncapHeader(wire::Bytes(buffer.data(), static_cast<size_t>(n)));
        // Anything but a well-formed ListIdentity request goes unanswered on UDP.
        if (!header || header->command != wire::command::kListIdentity || header->length != 0 ||
            static_cast<size_t>(n) != wire::kEncapHeaderSize || from.sin_family != AF_INET ||
            pendingIdentity_.size() >= kMaxDelayed) {
            continue;
        }
        // The first two context bytes are the longest the requester waits, in ms; a
        // target answers at a random time within it (and within its own setting), so
        // that many devices do not answer a broadcast at once. A target reads 0 as
        // 2000 ms and 1 to 499 as 500 ms.
        const auto asked = maxResponseDelay(header->context);
        const auto bound = std::min(options_.identityDelay, asked);
        std::uniform_int_distribution<long> pick(0, bound.count());
        const long delay = options_.identityDelayLatest ? bound.count() : pick(random);
        pendingIdentity_.push_back(
            {Clock::now() + std::chrono::milliseconds(delay), from, header->context});
    }
}

void Device::sendDueIdentities(Clock::time_point now) {
    for (auto it = pendingIdentity_.begin(); it != pendingIdentity_.end();) {
        if (it->due > now) {
            ++it;
            continue;
        }
        const std::vector<uint8_t> reply = identityReply(it->context, 0);
        (void)::sendto(identityUdp_.get(), reply.data(), reply.size(), MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr*>(&it->to), sizeof it->to);
        it = pendingIdentity_.erase(it);
    }
}

}  // namespace devsim
