// The JetStream delivery against a real nats-server with JetStream (a file stream in a
// temporary store): order and uniqueness per stream, outages with and without a spool,
// with what was lost equal to what was counted. The test thread is the publishing
// thread: it submits one message per stream every millisecond and turns the delivery.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "JetStreamFixture.h"
#include "LogCapture.h"
#include "bridge/delivery/JetStreamDelivery.h"

namespace {

using namespace std::chrono_literals;
using bridge::delivery::DeliveryOptions;
using bridge::delivery::JetStreamDelivery;
using bridge::delivery::LostReason;
using bridge::delivery::StreamConfig;
using bridge::delivery::StreamCounters;
using testsupport::JetStreamFixture;
using testsupport::LogCapture;
using testsupport::Stored;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

// 8 bytes: the packet number k (little-endian) and a filler.
std::array<uint8_t, 8> payload(uint32_t k) {
    return {static_cast<uint8_t>(k),
            static_cast<uint8_t>(k >> 8),
            static_cast<uint8_t>(k >> 16),
            static_cast<uint8_t>(k >> 24),
            0xAB,
            0xCD,
            0xEF,
            0x01};
}

class Producer {
public:
    Producer(JetStreamFixture& js, JetStreamDelivery& d,
             std::vector<JetStreamDelivery::StreamId> ids)
        : js_(js), d_(d), ids_(std::move(ids)), next_(ids_.size(), 0) {}

    // One message per stream every millisecond for `duration`, turning the delivery.
    void run(std::chrono::milliseconds duration) {
        const auto end = Clock::now() + duration;
        auto tick = Clock::now();
        while (Clock::now() < end) {
            for (size_t i = 0; i < ids_.size(); ++i) {
                const auto p = payload(next_[i]++);
                d_.submit(ids_[i], p);
            }
            js_.reconnectIfClosed(d_);
            d_.turn(Clock::now());
            tick += 1ms;
            std::this_thread::sleep_until(tick);
        }
    }

    // Turns until nothing is pending (or the bound passes).
    bool drain(std::chrono::milliseconds bound = 20s) {
        const auto end = Clock::now() + bound;
        while (Clock::now() < end) {
            js_.reconnectIfClosed(d_);
            d_.turn(Clock::now());
            bool pending = false;
            for (const auto id : ids_) {
                const StreamCounters c = d_.counters(id);
                pending = pending || c.pendingMemory + c.pendingSpool > 0;
            }
            if (!pending) {
                return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    uint32_t produced(size_t i) const { return next_[i]; }

private:
    JetStreamFixture& js_;
    JetStreamDelivery& d_;
    std::vector<JetStreamDelivery::StreamId> ids_;
    std::vector<uint32_t> next_;
};

// Every stored number once and in increasing order.
void expectOnceInOrder(const std::vector<uint32_t>& numbers) {
    for (size_t i = 1; i < numbers.size(); ++i) {
        ASSERT_LT(numbers[i - 1], numbers[i]) << "at stored position " << i;
    }
}

StreamConfig stream(const std::string& name, size_t backlogBytes = 1 << 20) {
    StreamConfig c;
    c.name = name;
    c.subject = "t." + name;
    c.backlogBytes = backlogBytes;
    return c;
}

TEST(JetStreamDelivery, StoresEveryMessageOfEveryStreamOnceInOrderWithUniqueIds) {
    JetStreamFixture js;
    JetStreamDelivery d(js.connection(), DeliveryOptions{}, nullptr);
    std::string error;
    ASSERT_TRUE(d.start(error)) << error;
    std::vector<JetStreamDelivery::StreamId> ids;
    for (const char* name : {"a", "b", "c"}) {
        ids.push_back(*d.addStream(stream(name), error));
    }
    Producer producer(js, d, ids);
    producer.run(500ms);
    ASSERT_TRUE(producer.drain());

    Stored stored = js.stored();
    std::set<std::string> unique(stored.ids.begin(), stored.ids.end());
    EXPECT_EQ(unique.size(), stored.total);
    for (size_t i = 0; i < ids.size(); ++i) {
        const StreamCounters c = d.counters(ids[i]);
        const auto& numbers = stored.numbers["t." + std::string(1, static_cast<char>('a' + i))];
        EXPECT_EQ(c.submitted, producer.produced(i));
        EXPECT_EQ(c.acked, c.submitted);
        EXPECT_EQ(c.lostTotal(), 0U);
        ASSERT_EQ(numbers.size(), producer.produced(i));
        expectOnceInOrder(numbers);
    }
}

struct OutageCase {
    const char* name;
    bool spool;
};

class Outage : public ::testing::TestWithParam<OutageCase> {};

// The server is killed for a second, twice, while a device sends at 1 kHz into a backlog
// that holds about a third of that; each time it comes back with its store. Each outage
// is logged once when it begins and once when the stream acknowledges again, on the new
// connection as after an election, and a loss in either is logged. The owner hears of
// each closed connection once, before the stream's line about it.
TEST_P(Outage, StoresInOrderAndLosesExactlyWhatItCounts) {
    JetStreamFixture js;
    LogCapture log;
    TempDir spoolDir;
    DeliveryOptions options;
    options.maxWaitMs = 500;
    std::vector<size_t> closedAt;  // the lines logged when the owner heard of a close
    JetStreamDelivery d(js.connection(), options, nullptr,
                        [&] { closedAt.push_back(log.lines().size()); });
    std::string error;
    ASSERT_TRUE(d.start(error)) << error;
    StreamConfig config = stream("dev", 8 * 1024);  // 8 KiB: about 340 messages
    if (GetParam().spool) {
        config.spoolDirectory = spoolDir.path() + "/dev";
        config.spoolMaxBytes = 16 * 1024 * 1024;
    }
    const auto id = *d.addStream(config, error);
    Producer producer(js, d, {id});
    producer.run(300ms);
    StreamCounters during;
    for (int outage = 0; outage < 2; ++outage) {
        js.server().kill();
        producer.run(1000ms);
        during = d.counters(id);
        EXPECT_TRUE(during.failing);
        ASSERT_TRUE(js.server().restart());
        producer.run(300ms);
    }
    ASSERT_TRUE(producer.drain());

    const StreamCounters c = d.counters(id);
    Stored stored = js.stored();
    const auto& numbers = stored.numbers["t.dev"];
    expectOnceInOrder(numbers);
    EXPECT_EQ(log.count("Device 'dev': JetStream did not acknowledge"), 2U);
    EXPECT_EQ(log.count("Device 'dev': JetStream acknowledges again"), 2U);
    std::vector<size_t> failedAt;
    const std::vector<std::string> lines = log.lines();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].starts_with("Device 'dev': JetStream did not acknowledge")) {
            failedAt.push_back(i);
        }
    }
    ASSERT_EQ(closedAt.size(), 2U);
    ASSERT_EQ(failedAt.size(), 2U);
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_GE(failedAt[k], closedAt[k]) << "outage " << k + 1 << ": the close heard late";
    }
    EXPECT_EQ(c.submitted, producer.produced(0));
    EXPECT_EQ(c.acked, numbers.size());
    EXPECT_EQ(numbers.size() + c.lostTotal(), c.submitted);
    if (GetParam().spool) {
        EXPECT_GT(during.pendingSpool, 0U);
        EXPECT_EQ(c.lostTotal(), 0U);
    } else {
        EXPECT_GT(c.lost[static_cast<size_t>(LostReason::BacklogFull)], 0U);
        EXPECT_EQ(c.lostTotal(), c.lost[static_cast<size_t>(LostReason::BacklogFull)]);
        // Each outage's loss is logged within it, whatever the one before left.
        size_t episodes = 0;
        bool failing = false;
        bool logged = false;
        for (const std::string& line : log.of("Device 'dev'")) {
            if (line.starts_with("JetStream did not acknowledge")) {
                failing = true;
                logged = false;
            } else if (failing && line.starts_with("messages lost (backlog full)")) {
                logged = true;
            } else if (failing && line.starts_with("JetStream acknowledges again")) {
                EXPECT_TRUE(logged) << "outage " << episodes + 1 << " lost messages unlogged";
                failing = false;
                ++episodes;
            }
        }
        EXPECT_EQ(episodes, 2U);
    }
}

// A stream that refuses every message for good (larger than its max_msg_size): each is
// counted lost as rejected, the rest of the delivery goes on, and the refusal is logged
// once, not once a message.
TEST(JetStreamDelivery, CountsEveryRejectedMessageAndLogsTheRefusalOnce) {
    JetStreamFixture js;
    js.addStream("SMALL", "small.>", std::chrono::nanoseconds(0), 4);
    LogCapture log;
    JetStreamDelivery d(js.connection(), DeliveryOptions{}, nullptr);
    std::string error;
    ASSERT_TRUE(d.start(error)) << error;
    StreamConfig config = stream("big", 64 * 1024);
    config.subject = "small.big";
    const auto id = *d.addStream(config, error);
    Producer producer(js, d, {id});
    producer.run(300ms);
    ASSERT_TRUE(producer.drain());
    const StreamCounters c = d.counters(id);
    EXPECT_GT(c.submitted, 100U);
    EXPECT_EQ(c.acked, 0U);
    EXPECT_EQ(c.lost[static_cast<size_t>(LostReason::Rejected)], c.submitted);
    EXPECT_EQ(log.count("Device 'big': the stream rejected a message on small.big"), 1U);
    EXPECT_EQ(log.count("Device 'big': messages lost (rejected by the server)"), 1U);
}

class NoAcknowledgements : public ::testing::TestWithParam<OutageCase> {};

// The connection stays up but nothing captures the subject for 600 ms (every publish is
// answered "no responders", as while a stream elects its leader): the stream is probed
// with its oldest message, and once the stream is back, what was held arrives in order.
TEST_P(NoAcknowledgements, HoldsMessagesProbesTheOldestAndDrainsInOrder) {
    JetStreamFixture js;
    TempDir spoolDir;
    DeliveryOptions options;
    options.maxWaitMs = 500;
    JetStreamDelivery d(js.connection(), options, nullptr);
    std::string error;
    ASSERT_TRUE(d.start(error)) << error;
    // 64 KiB of memory holds the whole pause; 4 KiB (about 170 messages) needs the spool.
    StreamConfig config = stream("dev", GetParam().spool ? 4096 : 64 * 1024);
    if (GetParam().spool) {
        config.spoolDirectory = spoolDir.path() + "/dev";
        config.spoolMaxBytes = 16 * 1024 * 1024;
    }
    const auto id = *d.addStream(config, error);
    Producer producer(js, d, {id});
    producer.run(200ms);
    js.deleteStream();
    producer.run(600ms);
    const StreamCounters during = d.counters(id);
    EXPECT_TRUE(during.failing);
    js.addStream();
    producer.run(300ms);
    ASSERT_TRUE(producer.drain());

    // The old stream took the first `during.acked`; the new one must hold all the rest.
    const StreamCounters c = d.counters(id);
    Stored stored = js.stored();
    const auto& numbers = stored.numbers["t.dev"];
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(c.lostTotal(), 0U);
    EXPECT_EQ(c.acked, c.submitted);
    EXPECT_EQ(numbers.front(), during.acked);
    EXPECT_EQ(numbers.back() + 1U, c.submitted);
    EXPECT_EQ(numbers.size(), c.submitted - during.acked);
    expectOnceInOrder(numbers);
    if (GetParam().spool) {
        EXPECT_GT(during.pendingSpool, 0U);
    }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutSpool, NoAcknowledgements,
                         ::testing::Values(OutageCase{"memory_only", false},
                                           OutageCase{"spool", true}),
                         [](const auto& param) { return std::string(param.param.name); });

INSTANTIATE_TEST_SUITE_P(WithAndWithoutSpool, Outage,
                         ::testing::Values(OutageCase{"memory_only", false},
                                           OutageCase{"spool", true}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
