// The plant's MessageBus on the bridge's NATS side: one Publisher (one connection, one
// publishing thread) for the whole plant, one Producer (hand-off ring) per servicing
// thread, one stream per device. The streams and their counters belong to the bus, so a
// device's counts go on across close() and open() (a new Publisher each time).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/nats/Publisher.h"
#include "bridge/plant/MessageBus.h"

namespace bridge::plant {

class NatsBus final : public MessageBus {
public:
    // Each servicing thread's ring holds this many seconds of its share of the plant's
    // traffic (as a bridge's: longer than the client ever holds the publishing thread up),
    // within these bounds.
    static constexpr double kSecondsHandedOff = 8.0;
    static constexpr size_t kMinRing = size_t{4} << 20;
    static constexpr size_t kMaxRing = size_t{64} << 20;
    // The most streams a bus carries at once.
    static constexpr size_t kMaxStreams = size_t{1} << 20;

    // `delivery`: how every device's stream is delivered (core publishing, or JetStream with
    // its backlog and spool); its name and rate are each device's own.
    explicit NatsBus(nats::PublisherSettings settings, nats::StreamDelivery delivery = {});
    ~NatsBus() override;  // close()
    NatsBus(const NatsBus&) = delete;
    NatsBus& operator=(const NatsBus&) = delete;
    NatsBus(NatsBus&&) = delete;
    NatsBus& operator=(NatsBus&&) = delete;

    bool open(unsigned threads) override;
    void close() override;
    uint32_t addStream(const StreamSettings& streamSettings) override;
    void removeStream(uint32_t stream) override;
    [[nodiscard]] StreamCounters counters(uint32_t stream) const override;
    MessageProducer& producer(unsigned thread) override;
    [[nodiscard]] size_t maxMessage() const override;
    [[nodiscard]] std::string streamProblem(uint32_t stream) override;

    // The ring each producer was given at the last open() (bytes; 0 before).
    [[nodiscard]] size_t ringBytes() const noexcept { return ringBytes_; }

private:
    struct Stream {
        StreamSettings streamSettings;
        std::shared_ptr<nats::StreamCounters> counters;
        nats::StreamHandle handle;  // on the current publisher; counters null when closed
        std::string problem;        // why the current publisher refused it
        bool used = false;
    };
    // Streams live in chunks that never move, so that a servicing thread finds its
    // stream without a lock while others are added.
    static constexpr size_t kChunk = 1024;
    using Chunk = std::array<Stream, kChunk>;

    class ThreadProducer final : public MessageProducer {
    public:
        ThreadProducer(const NatsBus& bus, nats::Producer& producer)
            : bus_(bus), producer_(producer) {}
        void handOff(uint32_t stream, uint32_t dataBytes,
                     std::span<const uint8_t> message) noexcept override;

    private:
        const NatsBus& bus_;
        nats::Producer& producer_;
        bool full_ = false;  // the last offer found the ring full
        std::chrono::steady_clock::time_point lastReport_{};
    };

    Stream* at(uint32_t stream) const noexcept;
    nats::StreamDelivery deliveryFor(const StreamSettings& streamSettings) const;
    static const char* format(const StreamSettings& streamSettings) noexcept {
        return streamSettings.binary ? "binary" : "JSON";
    }

    const nats::PublisherSettings settings_;
    const nats::StreamDelivery delivery_;
    mutable std::mutex mutex_;  // the stream table's shape, publisher_, producers_
    std::vector<std::unique_ptr<Chunk>> owned_;
    std::unique_ptr<std::atomic<Chunk*>[]> chunks_;
    std::vector<uint32_t> freeIds_;
    uint32_t nextId_ = 0;
    std::unique_ptr<nats::Publisher> publisher_;
    std::vector<std::unique_ptr<ThreadProducer>> producers_;
    size_t ringBytes_ = 0;
    size_t maxMessage_ = 0;
};

}  // namespace bridge::plant
