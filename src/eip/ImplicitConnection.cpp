#include "ImplicitConnection.h"

#include <algorithm>
#include <cstdio>

namespace eipScanner {

using net::Clock;

namespace {

// O->T at packet intervals below this is sent at this interval, if the device's time-out
// allows eight sends within it: at a 10 us RPI the heartbeat alone would otherwise be
// 100,000 datagrams a second, a core's worth of system calls, to keep alive a watchdog
// of several milliseconds.
constexpr auto kShortestSendInterval = std::chrono::microseconds(100);
constexpr unsigned kSendsPerDeviceTimeout = 8;

Clock::duration microseconds(uint64_t us) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(us));
}

// The device drops the connection after (4 << multiplier) x O->T API without O->T data
// (CIP Vol. 1, 3-4.4.9).
Clock::duration sendInterval(uint32_t o2tApiUs, uint8_t multiplier) {
    const Clock::duration api = microseconds(o2tApiUs);
    const Clock::duration deviceTimeout = api * (4U << std::min<unsigned>(multiplier, 7));
    return std::max(api, std::min<Clock::duration>(kShortestSendInterval,
                                                   deviceTimeout / kSendsPerDeviceTimeout));
}

}  // namespace

ImplicitConnection::ImplicitConnection(ConnectionSettings settings, const net::UdpSocket& socket,
                                       Clock::time_point openedAt)
    : settings_(std::move(settings)),
      socket_(&socket),
      o2tInterval_(
          sendInterval(settings_.reply.o2tApi, settings_.request.connectionTimeoutMultiplier)),
      sendWindow_(o2tInterval_ / 2),
      sharesTtoInterval_(o2tInterval_ == microseconds(settings_.reply.t2oApi)),
      nextSend_(openedAt),
      filter_(settings_.deviceAddress, settings_.reply.t2oConnectionId,
              settings_.t2oRealTimeFormat),
      // CIP Vol. 1, 3-4.4.9: time-out = RPI x (4 << multiplier), here with the actual
      // T->O packet interval the target granted.
      timeout_(microseconds(uint64_t{settings_.reply.t2oApi}
                            << (2U + settings_.request.connectionTimeoutMultiplier))),
      lastReceived_(openedAt) {
    // The O->T size in the request counts what Class 1 adds; the data is what is left.
    const size_t size =
        codec::connectionSize(settings_.request.o2tParameters, settings_.request.large);
    const size_t headers =
        codec::kSequenceCountSize + (settings_.o2tRealTimeFormat ? codec::kRunIdleHeaderSize : 0);
    o2tDataSize_ = size > headers ? size - headers : 0;
}

void ImplicitConnection::keepSteadySchedule(Clock::duration early) noexcept {
    steady_ = true;
    sendWindow_ = std::min(early, o2tInterval_ / 2);
}

void ImplicitConnection::sendIfDue(Clock::time_point now, bool onArrival) noexcept {
    if (now < nextSend_ - sendWindow_) {
        return;
    }
    codec::IoDatagram datagram;
    datagram.connectionId = settings_.reply.o2tConnectionId;
    datagram.encapsulationSequence = ++o2tEncapsulationSequence_;
    datagram.cipSequence = ++o2tCipSequence_;
    datagram.runIdleHeader = codec::kRunIdleRun;
    datagram.data = std::span<const uint8_t>(kZeros.data(), o2tDataSize_);
    const size_t length =
        codec::encodeIoDatagram(datagram, settings_.o2tRealTimeFormat, sendBuffer_);
    if (length != 0 && socket_->sendTo(std::span<const uint8_t>(sendBuffer_.data(), length),
                                       settings_.o2tAddress, settings_.o2tPort)) {
        ++counters_.sent;
    } else {
        ++counters_.sendFailures;
    }
    nextSend_ += o2tInterval_;
    // A send of its own wake-up while T->O flows at the same interval moves the schedule
    // a quarter interval later, until the T->O arrivals fall into its early window and
    // every send shares their wake-up. The gap between two sends stays below two
    // intervals, well inside the device's time-out of at least four.
    if (!steady_ && !onArrival && sharesTtoInterval_ && now - lastReceived_ < 2 * o2tInterval_) {
        nextSend_ += o2tInterval_ / 4;
    }
    // At most one send per wake-up: a schedule that fell behind resumes its rhythm from
    // now instead of bursting.
    if (nextSend_ - sendWindow_ <= now) {
        nextSend_ = now + o2tInterval_;
    }
}

void ImplicitConnection::handleDatagram(uint32_t sourceAddress, std::span<const uint8_t> bytes,
                                        bool truncated, Clock::time_point now) {
    sendIfDue(now, true);
    if (truncated) {
        ++counters_.truncated;
        return;
    }
    codec::IoDatagram datagram;
    switch (filter_.accept(sourceAddress, bytes, datagram)) {
        case codec::TtoOFilter::Verdict::accepted:
            break;
        case codec::TtoOFilter::Verdict::wrongSource:
            ++counters_.wrongSource;
            return;
        case codec::TtoOFilter::Verdict::otherConnection:
            ++counters_.otherConnection;
            return;
        case codec::TtoOFilter::Verdict::malformed:
            ++counters_.malformed;
            return;
        case codec::TtoOFilter::Verdict::stale:
            ++counters_.stale;
            return;
    }
    lastReceived_ = now;
    ++counters_.delivered;
    if (io_->receiveListener_) {
        data_.assign(datagram.data.begin(), datagram.data.end());
        io_->receiveListener_(datagram.runIdleHeader, datagram.cipSequence, data_);
    }
}

std::string ImplicitConnection::describe() const {
    char text[96];
    std::snprintf(text, sizeof text, "O\u2192T 0x%08X, T\u2192O 0x%08X, serial 0x%04X",
                  settings_.reply.o2tConnectionId, settings_.reply.t2oConnectionId,
                  settings_.request.connectionSerialNumber);
    return text;
}

std::string ImplicitConnection::statistics() const {
    return "delivered " + std::to_string(counters_.delivered) + ", dropped " +
           std::to_string(counters_.wrongSource) + " from another address, " +
           std::to_string(counters_.otherConnection) + " for another connection, " +
           std::to_string(counters_.malformed) + " malformed, " + std::to_string(counters_.stale) +
           " stale, " + std::to_string(counters_.truncated) + " oversized; sent " +
           std::to_string(counters_.sent) + ", " + std::to_string(counters_.sendFailures) +
           " not sent";
}

}  // namespace eipScanner
