// The NATS side as the plant engine sees it: one connection for the whole plant, one
// stream (subject and counters) per device, one producer per servicing thread. A
// servicing thread hands each packet's ready message to its producer and never waits.
// NatsBus.h binds it to the bridge's NATS side (bridge/nats/Publisher.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "bridge/nats/StreamCounters.h"

namespace bridge::plant {

// What became of one stream's messages so far. Every message handed off ends as
// published or as lost for exactly one reason; until then it is pending.
struct StreamCounters {
    uint64_t published = 0;                             // the server has them
    uint64_t pending = 0;                               // handed off, not yet confirmed
    uint64_t lost = 0;                                  // dropped, each with its reason in the log
    std::array<uint64_t, nats::kLossReasons> lostBy{};  // by nats::Loss
};

// One device's stream as the plant declares it.
struct StreamSettings {
    std::string name;  // the device's, for log lines
    std::string subject;
    bool binary = true;
    size_t largestMessage = 0;     // bytes, the largest message the device can produce
    double messagesPerSecond = 0;  // at its RPI
};

// One servicing thread's hand-off: never blocks, takes no lock the NATS client holds.
class MessageProducer {
public:
    virtual ~MessageProducer() = default;
    // The message (built with bridge/Payload.h, carrying `dataBytes` of the device's data)
    // for `stream`; counted lost if it cannot be taken.
    virtual void handOff(uint32_t stream, uint32_t dataBytes,
                         std::span<const uint8_t> message) noexcept = 0;
};

class MessageBus {
public:
    virtual ~MessageBus() = default;
    // Connects, with one producer for each of `threads` servicing threads; false with the
    // reason logged. May be called again after close().
    virtual bool open(unsigned threads) = 0;
    // After every producer has stopped: delivers what it holds (bounded), then closes.
    virtual void close() = 0;
    // Registers a device's stream, open or not; a stream id for handOff and counters.
    // Throws std::invalid_argument for a subject the server would not take (what() says
    // why). Its counters go on across close() and open().
    virtual uint32_t addStream(const StreamSettings& streamSettings) = 0;
    // Once its producer offers nothing more on it; what it offered is still delivered.
    virtual void removeStream(uint32_t stream) = 0;
    [[nodiscard]] virtual StreamCounters counters(uint32_t stream) const = 0;
    // The producer of servicing thread `thread` (0 .. threads-1), made at open().
    virtual MessageProducer& producer(unsigned thread) = 0;
    // Why the stream cannot carry messages on the open bus (e.g. no JetStream stream
    // captures its subject), as the line to log; empty when it can. Before a device's
    // start: a stream refused so far is tried again (the stream may exist by now).
    [[nodiscard]] virtual std::string streamProblem(uint32_t /*stream*/) { return {}; }
    // The largest message the server takes (its max_payload), while open; 0: no limit known.
    [[nodiscard]] virtual size_t maxMessage() const = 0;
    // Before a device's start, while open: makes its stream ready if the server refused it
    // so far (JetStream: no stream captured its subject; checked again now). Returns why it
    // still cannot deliver (the start fails with it), or empty.
    virtual std::string readyStream(uint32_t /*stream*/) { return {}; }
};

}  // namespace bridge::plant
