// The NATS side as the plant engine sees it: one connection for the whole plant, one
// stream (subject and counters) per device, one producer per servicing thread. A
// servicing thread hands each packet's ready message to its producer and never waits.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace bridge::plant {

// What became of one stream's messages so far.
struct StreamCounters {
    uint64_t published = 0;  // the server has them
    uint64_t pending = 0;    // handed off, not yet confirmed
    uint64_t lost = 0;       // dropped, each with its reason in the log
};

// One servicing thread's hand-off: never blocks, takes no lock the NATS client holds.
class MessageProducer {
public:
    virtual ~MessageProducer() = default;
    // The message (built with bridge/Payload.h) for `stream`; counted lost if it cannot be
    // taken.
    virtual void handOff(uint32_t stream, std::span<const uint8_t> message) noexcept = 0;
};

class MessageBus {
public:
    virtual ~MessageBus() = default;
    // Connects, with one producer for each of `threads` servicing threads; false with the
    // reason logged.
    virtual bool open(unsigned threads) = 0;
    // After every producer has stopped: delivers what it holds (bounded), then closes.
    virtual void close() = 0;
    // Registers a device's subject; a stream id for handOff and counters. Throws
    // std::invalid_argument for a subject the server would not take.
    virtual uint32_t addStream(const std::string& subject, bool binary) = 0;
    virtual void removeStream(uint32_t stream) = 0;
    [[nodiscard]] virtual StreamCounters counters(uint32_t stream) const = 0;
    // The producer of servicing thread `thread` (0 .. threads-1), made at open().
    virtual MessageProducer& producer(unsigned thread) = 0;
};

}  // namespace bridge::plant
