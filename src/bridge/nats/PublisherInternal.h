// The publisher's per-stream state and its constants, shared by Publisher.cpp (the
// thread, streams, stop) and Delivery.cpp (publishing and confirmation).
#pragma once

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
// trails the server by about this much, and it costs the server one PONG per interval.
inline constexpr auto kFlushInterval = 10ms;
// How long one confirmation waits for its PONG. The PING queues behind everything sent
// before it, so on a slow link it can take longer; it is then sent again.
inline constexpr int64_t kFlushWaitMs = 200;
// After the server reported an error on the connection (a permissions violation), a
// confirmation is counted this long after its PONG: the client hands its -ERRs to the
// bridge on another thread, which can lag behind the PONG (measured up to 4.4 ms).
inline constexpr auto kSettle = 100ms;
// The publishing thread passes again this soon while messages keep coming (it batches).
inline constexpr auto kPassInterval = 1ms;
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
