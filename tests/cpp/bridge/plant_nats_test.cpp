// The plant's message bus on the bridge's NATS side, against a real nats-server and a
// subscriber of our own: producers on several threads, streams added before and while
// open, counters exact and going on across close and open, a removed stream, a server
// that dies before the close, and subjects the server would not take.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NatsServer.h"
#include "Subscriber.h"
#include "bridge/nats/StreamCounters.h"
#include "bridge/plant/NatsBus.h"

namespace {

using namespace std::chrono_literals;
using bridge::nats::Loss;
using bridge::plant::NatsBus;
using bridge::plant::StreamCounters;
using bridge::plant::StreamSettings;
using testsupport::NatsServer;
using testsupport::Subscriber;

// Message k: k as 4 bytes little-endian.
std::vector<uint8_t> message(uint32_t k) {
    std::vector<uint8_t> out(4);
    std::memcpy(out.data(), &k, 4);
    return out;
}

StreamSettings streamSettings(const std::string& subject) {
    return {subject, subject, true, 6, 1000};
}

// Hands `count` messages, numbered from `first`, to each stream on thread `thread`'s
// producer, from a thread of its own.
std::thread produce(NatsBus& bus, unsigned thread, std::vector<uint32_t> streams, uint32_t first,
                    uint32_t count) {
    return std::thread([&bus, thread, streams = std::move(streams), first, count] {
        auto& producer = bus.producer(thread);
        for (uint32_t k = first; k < first + count; ++k) {
            for (const uint32_t stream : streams) {
                const auto m = message(k);
                producer.handOff(stream, 2, m);
            }
        }
    });
}

std::vector<uint32_t> numbers(uint32_t first, uint32_t count) {
    std::vector<uint32_t> out;
    for (uint32_t k = first; k < first + count; ++k) {
        out.push_back(k);
    }
    return out;
}

TEST(PlantNatsBus, CountsExactlyAcrossThreadsStreamsAndReopening) {
    NatsServer server;
    Subscriber subscriber(server.url(), "p.>", 4);
    NatsBus bus({server.url()});
    const uint32_t a = bus.addStream(streamSettings("p.a"));
    const uint32_t b = bus.addStream(streamSettings("p.b"));
    ASSERT_TRUE(bus.open(2));
    EXPECT_GT(bus.maxMessage(), 0U);
    EXPECT_GE(bus.ringBytes(), NatsBus::kMinRing);
    const uint32_t c = bus.addStream(streamSettings("p.c"));  // while open
    constexpr uint32_t kCount = 5000;
    std::thread first = produce(bus, 0, {a, c}, 0, kCount);
    std::thread second = produce(bus, 1, {b}, 0, kCount);
    first.join();
    second.join();
    bus.close();
    for (const auto& [id, subject] : {std::pair{a, "p.a"}, {b, "p.b"}, {c, "p.c"}}) {
        const StreamCounters counts = bus.counters(id);
        EXPECT_EQ(counts.published, kCount) << subject;
        EXPECT_EQ(counts.pending, 0U) << subject;
        EXPECT_EQ(counts.lost, 0U) << subject;
        EXPECT_EQ(subscriber.waitFor(subject, kCount), numbers(0, kCount)) << subject;
    }

    // Open again: the same streams, counts going on; a removed stream counts no more.
    bus.removeStream(b);
    EXPECT_EQ(bus.counters(b).published, 0U);
    ASSERT_TRUE(bus.open(1));
    std::thread again = produce(bus, 0, {a}, kCount, 100);
    again.join();
    bus.close();
    EXPECT_EQ(bus.counters(a).published, kCount + 100);
    EXPECT_EQ(subscriber.waitFor("p.a", kCount + 100), numbers(0, kCount + 100));
    const uint32_t d =
        bus.addStream(streamSettings("p.d"));  // takes b's id, with counters of its own
    EXPECT_EQ(d, b);
    EXPECT_EQ(bus.counters(d).published, 0U);
}

TEST(PlantNatsBus, EveryMessageEndsPublishedOrLostWhenTheServerDies) {
    auto server = std::make_unique<NatsServer>();
    NatsBus bus({server->url(), 1000ms, 300ms});
    const uint32_t a = bus.addStream(streamSettings("p.a"));
    ASSERT_TRUE(bus.open(1));
    std::thread before = produce(bus, 0, {a}, 0, 1000);
    before.join();
    server->kill();
    std::thread after = produce(bus, 0, {a}, 1000, 1000);
    after.join();
    bus.close();
    const StreamCounters counts = bus.counters(a);
    EXPECT_EQ(counts.pending, 0U);
    EXPECT_EQ(counts.published + counts.lost, 2000U);
    EXPECT_GT(counts.lost, 0U);
    uint64_t byReason = 0;
    for (const uint64_t n : counts.lostBy) {
        byReason += n;
    }
    EXPECT_EQ(byReason, counts.lost);
    EXPECT_EQ(counts.lostBy[static_cast<size_t>(Loss::HandOffFull)], 0U);
}

TEST(PlantNatsBus, RefusesSubjectsTheServerWouldNotTakeAndAnAbsentServer) {
    NatsBus bus({"nats://127.0.0.1:" + std::to_string(testsupport::freeTcpPort())});
    for (const char* subject : {"", "a b", "a.*", "a..b", "a.>"}) {
        EXPECT_THROW(bus.addStream(streamSettings(subject)), std::invalid_argument) << subject;
    }
    EXPECT_FALSE(bus.open(1));
}

}  // namespace
