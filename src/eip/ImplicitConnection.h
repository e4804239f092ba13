// The running state of one Class 1 connection: the O->T schedule, the T->O filter and the
// time-out. It sends from a UDP socket that its owner keeps (one of its own in a
// ConnectionManager, or a port shared with other connections) and is handed the datagrams
// that arrived for it; whoever reads the socket decides which connection a datagram is for.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "IOConnection.h"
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
    // `socket` is where O->T goes out from; it must outlive the connection.
    ImplicitConnection(ConnectionSettings settings, const net::UdpSocket& socket,
                       net::Clock::time_point openedAt);

    [[nodiscard]] const IOConnection::SPtr& handle() const noexcept { return io_; }
    [[nodiscard]] const ConnectionSettings& settings() const noexcept { return settings_; }

    // Dropped connections stay in their owner's list until its servicing call ends.
    [[nodiscard]] bool dropped() const noexcept { return dropped_; }
    void markDropped() noexcept { dropped_ = true; }

    // Sends the O->T packet when it is due, or up to half an interval early so that it
    // shares a wake-up with T->O data (`onArrival`) or the end of a slice; the schedule
    // keeps the interval, so the average rate is the send interval.
    void sendIfDue(net::Clock::time_point now, bool onArrival = false) noexcept;
    // For an owner that serves many connections per wake-up: each O->T send goes when due,
    // at most `early` before (never half an interval), and the schedule never moves to meet
    // the T->O data, so the device sees the interval itself, late only by how late the
    // owner wakes.
    void keepSteadySchedule(net::Clock::duration early) noexcept;
    // The largest T->O datagram the granted T->O size allows: what a reader's slots hold
    // (a longer one is reported truncated, counted as oversized and dropped).
    [[nodiscard]] size_t t2oDatagramSize() const noexcept {
        return codec::ioDatagramSize(
            codec::connectionSize(settings_.request.t2oParameters, settings_.request.large));
    }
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
    // One datagram that arrived at `now` from `sourceAddress` (host byte order) and was
    // read for this connection: the O->T send first if it falls due (so the schedule is
    // kept however long the listener takes over a backlog), then the T->O filter, and the
    // receive listener for a datagram it accepts, which restarts the time-out. Exceptions
    // of the listener propagate; the connection stays consistent.
    void handleDatagram(uint32_t sourceAddress, std::span<const uint8_t> bytes, bool truncated,
                        net::Clock::time_point now);

    // "O->T 0x..., T->O 0x..." for log lines.
    [[nodiscard]] std::string describe() const;
    // Counters for a log line when the connection ends.
    [[nodiscard]] std::string statistics() const;

private:
    ConnectionSettings settings_;
    const net::UdpSocket* socket_;
    IOConnection::SPtr io_ = std::make_shared<IOConnection>();
    bool dropped_ = false;

    // O->T: the send interval (the packet interval from the reply, see sendInterval), the
    // next due time, both sequence counters.
    net::Clock::duration o2tInterval_;
    net::Clock::duration sendWindow_;  // half the interval: how early a send may be
    bool sharesTtoInterval_;           // O->T and T->O at one interval: phases can lock
    bool steady_ = false;              // keepSteadySchedule
    net::Clock::time_point nextSend_;
    uint32_t o2tEncapsulationSequence_ = 0;
    uint16_t o2tCipSequence_ = 0;
    size_t o2tDataSize_ = 0;
    std::array<uint8_t, codec::kMaxIoDatagramSize> sendBuffer_{};
    static constexpr std::array<uint8_t, kMaxUnfragmentedConnectionSize> kZeros{};

    // T->O: filter, time-out and the listener's vector.
    codec::TtoOFilter filter_;
    net::Clock::duration timeout_;
    net::Clock::time_point lastReceived_;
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
