// The running state of one Class 1 connection inside its ConnectionManager: the UDP
// socket, the O->T schedule, the T->O filter and the time-out.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "IOConnection.h"
#include "SessionInfo.h"
#include "codec/ForwardOpen.h"
#include "codec/IoDatagram.h"
#include "net/Deadline.h"
#include "net/UdpSocket.h"

namespace eipScanner {

// What a successful Forward Open settled, for running and later closing a connection.
struct ConnectionSettings {
    codec::ForwardOpenRequest request;  // as sent: identity for Forward Close, sizes
    codec::ForwardOpenReply reply;      // connection IDs and actual packet intervals
    bool o2tRealTimeFormat = false;
    bool t2oRealTimeFormat = false;
    uint32_t deviceAddress = 0;  // where T->O comes from (host byte order)
    uint32_t o2tAddress = 0;     // where O->T goes
    uint16_t o2tPort = 0;
};

class ImplicitConnection {
public:
    ImplicitConnection(ConnectionSettings settings, net::UdpSocket socket,
                       const SessionInfoIf::SPtr& session, net::Clock::time_point openedAt);

    [[nodiscard]] const IOConnection::SPtr& handle() const noexcept { return io_; }
    [[nodiscard]] const ConnectionSettings& settings() const noexcept { return settings_; }
    [[nodiscard]] int socketFd() const noexcept { return socket_.fd(); }
    [[nodiscard]] SessionInfoIf::SPtr session() const noexcept { return session_.lock(); }
    [[nodiscard]] bool sessionReleased() const noexcept { return session_.expired(); }

    // Dropped connections stay in the manager's list until its servicing call ends.
    [[nodiscard]] bool dropped() const noexcept { return dropped_; }
    void markDropped() noexcept { dropped_ = true; }

    // Sends the O->T packet when it is due, or up to half an interval early so that it
    // shares a wake-up with T->O data (`onArrival`) or the end of a slice; the schedule
    // keeps the interval, so the average rate is the send interval.
    void sendIfDue(net::Clock::time_point now, bool onArrival = false) noexcept;
    // The actual T->O packet interval the device granted.
    [[nodiscard]] net::Clock::duration t2oInterval() const noexcept {
        return std::chrono::microseconds(settings_.reply.t2oApi);
    }
    // True when no valid T->O packet has arrived for the connection's time-out.
    [[nodiscard]] bool timedOut(net::Clock::time_point now) const noexcept {
        return now - lastReceived_ >= timeout_;
    }
    // When this connection needs servicing if no packet arrives before: the O->T send or
    // the time-out.
    [[nodiscard]] net::Clock::time_point nextWake() const noexcept {
        return std::min(nextSend_, lastReceived_ + timeout_);
    }
    // Receives and delivers waiting T->O datagrams, first any left over from a listener
    // that threw, sending O->T between them when it falls due. Returns when the socket is
    // drained or at `until`, whichever is first; with `readOnce`, one batch is read even
    // when `until` has already passed (this thread was held up). Exceptions of the
    // listener propagate; the connection stays consistent.
    void receive(net::Clock::time_point until, bool readOnce = false);
    [[nodiscard]] bool hasPendingDatagrams() const noexcept { return batchNext_ < batchCount_; }

    // "O->T 0x..., T->O 0x..." for log lines.
    [[nodiscard]] std::string describe() const;
    // Counters for a log line when the connection ends.
    [[nodiscard]] std::string statistics() const;

private:
    void deliverPending(net::Clock::time_point until);

    ConnectionSettings settings_;
    net::UdpSocket socket_;
    std::weak_ptr<SessionInfoIf> session_;
    IOConnection::SPtr io_ = std::make_shared<IOConnection>();
    bool dropped_ = false;

    // O->T: the send interval (the packet interval from the reply, see sendInterval), the
    // next due time, both sequence counters.
    net::Clock::duration o2tInterval_;
    net::Clock::duration sendWindow_;  // half the interval: how early a send may be
    bool sharesTtoInterval_;           // O->T and T->O at one interval: phases can lock
    net::Clock::time_point nextSend_;
    uint32_t o2tEncapsulationSequence_ = 0;
    uint16_t o2tCipSequence_ = 0;
    size_t o2tDataSize_ = 0;
    std::array<uint8_t, codec::kMaxIoDatagramSize> sendBuffer_{};
    static constexpr std::array<uint8_t, kMaxUnfragmentedConnectionSize> kZeros{};

    // T->O: filter, time-out, the batch being delivered and the listener's vector.
    codec::TtoOFilter filter_;
    net::Clock::duration timeout_;
    net::Clock::time_point lastReceived_;
    std::unique_ptr<net::UdpBatch> batch_;  // slots of the granted T->O datagram size
    size_t batchCount_ = 0;
    size_t batchNext_ = 0;
    std::vector<uint8_t> data_;

    struct Counters {
        uint64_t delivered = 0;
        uint64_t wrongSource = 0;
        uint64_t otherConnection = 0;
        uint64_t malformed = 0;
        uint64_t stale = 0;
        uint64_t truncated = 0;
        uint64_t sent = 0;
        uint64_t sendFailures = 0;
    } counters_;
};

}  // namespace eipScanner
