#include "bridge/nats/StreamCounters.h"

namespace bridge::nats {

std::string_view lossText(Loss reason) noexcept {
    switch (reason) {
        case Loss::HandOffFull:
            return "hand-off to the publishing thread full";
        case Loss::NoConnection:
            return "no NATS connection (the client had closed it)";
        case Loss::ReconnectBufferFull:
            return "reconnect buffer full while disconnected";
        case Loss::RefusedByClient:
            return "refused by the NATS client";
        case Loss::RejectedByServer:
            return "rejected by the server";
        case Loss::UnconfirmedAtBreak:
            return "sent but unconfirmed when the connection broke (may or may not have reached "
                   "the server)";
        case Loss::UnsentAtStop:
            return "still in the reconnect buffer at stop";
        case Loss::UnconfirmedAtStop:
            return "sent but unconfirmed at stop (may or may not have reached the server)";
        case Loss::BacklogFull:
            return "JetStream backlog full (no acknowledgements, no spool_dir)";
        case Loss::SpoolFull:
            return "spool full (spool_max_mb)";
        case Loss::SpoolError:
            return "spool could not write or read back";
        case Loss::PendingAtStop:
            return "not acknowledged by JetStream at stop, and no spool took it";
        case Loss::UnhandedAtStop:
            return "not yet handed to the NATS client at stop (the link did not keep up)";
    }
    return "unknown";
}

uint64_t StreamCounters::Snapshot::lostTotal() const noexcept {
    uint64_t total = 0;
    for (const uint64_t n : lost) {
        total += n;
    }
    return total;
}

StreamCounters::Snapshot StreamCounters::snapshot() const noexcept {
    Snapshot s;
    s.published = published_.load(std::memory_order_acquire);
    for (size_t i = 0; i < kLossReasons; ++i) {
        s.lost[i] = lost_[i].load(std::memory_order_acquire);
    }
    s.accepted = accepted_.load(std::memory_order_relaxed);
    s.offered = offered_.load(std::memory_order_acquire);
    const uint64_t done = s.published + s.lostTotal() - s.lost[0];
    s.pending = s.offered >= done ? s.offered - done : 0;
    return s;
}

}  // namespace bridge::nats
