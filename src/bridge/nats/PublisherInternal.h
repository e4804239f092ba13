// The publisher's per-stream state and its constants, shared by Publisher.cpp (the
// thread, streams, stop) and Delivery.cpp (publishing and confirmation).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/nats/Publisher.h"

namespace bridge::nats {

using namespace std::chrono_literals;

// Between two PINGs that confirm delivery while messages flow: the published count
// trails the server by about this much. Each confirmation costs the server a PONG and
// the publisher's connection four thread wake-ups (the confirming thread asked, the PING
// written, the PONG read, the answer collected): 50 ms keeps that at 20 a second per
// connection whatever the rate, where 10 ms cost a bridge at 1 kHz 400 wake-ups a second.
inline constexpr auto kFlushInterval = 50ms;
// How long one confirmation waits for its PONG. The PING queues behind everything sent
// before it (on a slow link, seconds of messages), and the publishing thread does not
// wait for it, so the wait is long: a connection that stops answering is found by the
// client's own pings (2 x 2 min) and breaks, which ends the wait; stop() cuts it short.
inline constexpr int64_t kConfirmWaitMs = 60000;
// After the server reported an error on the connection (a permissions violation), a
// confirmation is counted this long after its PONG: the client hands its -ERRs to the
// bridge on another thread, which can lag behind the PONG (measured up to 4.4 ms on a
// quiet machine; kept generous for a loaded one). The published count of a connection
// with such errors trails by this much, and its stop waits for it.
inline constexpr auto kSettle = 500ms;
// While messages keep coming the publishing thread pauses between passes (producers do not
// wake it meanwhile, and it hands over what gathered in one go): kPassInterval, or, with
// PublisherSettings::longestPassPause above it, for about kGatherPerPass messages at their
// pace within [kPassInterval, longestPassPause]. A bridge's stream of 1,000 messages a
// second with 2 ms is handed over every 2 ms (2 messages), not every millisecond: half the
// wake-ups, up to 1 ms later; from 4,000 a second on the pause is the shortest. The rings
// hold seconds of their producers' traffic, so no pause can fill them.
inline constexpr auto kPassInterval = 1ms;
inline constexpr size_t kGatherPerPass = 8;

// The pause after a pass that moved `moved` (> 0) messages, `previous` the pause before it.
constexpr std::chrono::nanoseconds nextPassPause(std::chrono::nanoseconds previous, size_t moved,
                                                 std::chrono::nanoseconds longest) noexcept {
    const auto wanted = previous * static_cast<int64_t>(kGatherPerPass) /
                        static_cast<int64_t>(std::max<size_t>(moved, 1));
    return std::clamp<std::chrono::nanoseconds>(
        wanted, kPassInterval, std::max<std::chrono::nanoseconds>(longest, kPassInterval));
}
// The longest one pass hands messages over. Behind a slow link each publish can wait for
// the socket with the client's lock held; between passes the lock is free for the
// client's reader (the PONGs) and for the confirming thread's PING, which would otherwise
// find it taken again at once, pass after pass.
inline constexpr auto kPassBudget = 5ms;
// A message the client refuses with an I/O error (written within its publish into a
// socket that was just cut; the client drops what it was writing) is handed over again at
// each pass for this long: the client notices the break meanwhile and takes it into its
// reconnect buffer. No duplicate: the bytes never all left, and the server discards the
// partial line of a connection that breaks. After this long it counts as refused.
inline constexpr auto kIoRetryFor = 2s;
// The longest it sleeps with nothing to do (housekeeping).
inline constexpr auto kIdleTick = 100ms;
// Records taken from one ring in one pass, so that one busy producer cannot hold the
// others' messages back.
inline constexpr size_t kRecordsPerPass = 4096;
// When the client has closed its connection for good (it does so after repeated
// authorization errors), a new one is tried this often.
inline constexpr auto kReplaceEvery = 2s;

struct Publisher::Stream {
    Stream(uint32_t slotIndex, std::string subjectText, std::string formatName,
           std::shared_ptr<StreamCounters> streamCounters)
        : slot(slotIndex),
          subject(std::move(subjectText)),
          format(std::move(formatName)),
          counters(std::move(streamCounters)) {}

    const uint32_t slot;
    const std::string subject;
    const std::string format;
    const std::shared_ptr<StreamCounters> counters;

    // The client's callback thread.
    std::atomic<uint64_t> rejectionsSeen{0};
    std::atomic<bool> rejectionReported{false};
    // Under tablesMutex_.
    bool removing = false;
    // Delivered by the JetStream side under this id (JetStreamSide.h); set before the
    // stream is in the table.
    std::optional<uint32_t> jetStream;

    // The publishing thread's own.
    uint64_t processed = 0;  // records taken from the rings
    uint64_t batch = 0;      // accepted by the client in this pass, not yet placed
    uint64_t sent = 0;       // accepted on the live connection, not yet confirmed
    uint64_t buffered = 0;   // accepted into the client's reconnect buffer
    uint64_t settling = 0;   // confirmed, waiting for late -ERRs before they count
    uint64_t rejectionsApplied = 0;
    bool active = false;   // in active_
    bool batched = false;  // in batched_

    uint64_t unconfirmed() const noexcept { return batch + sent + buffered; }
    bool idle() const noexcept { return unconfirmed() == 0 && settling == 0; }
};

struct Publisher::Settlement {
    Clock::time_point due;
    std::vector<std::pair<Stream*, uint64_t>> confirmed;
};

}  // namespace bridge::nats
