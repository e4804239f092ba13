// The publisher's acknowledged delivery (JetStream streams beside core ones) against a real
// nats-server with JetStream: what the stream stores, in order and once, across a server
// crash (the publisher makes new connections itself); counts that say published only for
// what the stream acknowledged and lost exactly for what it did not store; the start
// checks; and a spool carried from one publisher to the next.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Eventually.h"
#include "JetStreamFixture.h"
#include "LogCapture.h"
#include "bridge/nats/Publisher.h"

namespace {

using namespace std::chrono_literals;
using bridge::nats::Loss;
using bridge::nats::Producer;
using bridge::nats::Publisher;
using bridge::nats::PublisherSettings;
using bridge::nats::StreamCounters;
using bridge::nats::StreamDelivery;
using bridge::nats::StreamHandle;
using testsupport::JetStreamFixture;
using testsupport::LogCapture;
using testsupport::Stored;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

uint64_t lost(const StreamCounters::Snapshot& s, Loss reason) {
    return s.lost[static_cast<size_t>(reason)];
}

struct TestStream {
    std::string subject;
    std::shared_ptr<StreamCounters> counters = std::make_shared<StreamCounters>();
    StreamHandle handle;
    uint32_t next = 0;
};

StreamDelivery jetStream(const std::string& name, size_t backlogBytes = size_t{1} << 20) {
    StreamDelivery d;
    d.jetStream = true;
    d.name = name;
    d.backlogBytes = backlogBytes;
    return d;
}

std::unique_ptr<Publisher> connect(JetStreamFixture& js) {
    PublisherSettings settings;
    settings.url = js.server().url();
    settings.jetStream = true;
    return Publisher::connect(settings);
}

// One message per stream every millisecond for `duration`: the packet number k in the
// first 4 bytes (as the fixture reads it back), then 4 bytes of filler.
void produce(Producer& producer, std::vector<TestStream*> streams,
             std::chrono::milliseconds duration) {
    const auto end = Clock::now() + duration;
    auto tick = Clock::now();
    while (Clock::now() < end) {
        for (TestStream* s : streams) {
            const uint32_t k = s->next++;
            (void)producer.offer(s->handle, 8, 8, [k](std::span<uint8_t> out) {
                for (size_t i = 0; i < 8; ++i) {
                    out[i] = i < 4 ? static_cast<uint8_t>(k >> (8 * i)) : uint8_t{0xA5};
                }
                return size_t{8};
            });
        }
        tick += 1ms;
        std::this_thread::sleep_until(tick);
    }
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
    return testsupport::eventually(done, bound, 5ms);
}

std::vector<uint32_t> upTo(uint32_t n) {
    std::vector<uint32_t> v(n);
    std::iota(v.begin(), v.end(), 0U);
    return v;
}

TEST(PublisherJetStream, StoresEveryMessageOnceInOrderAcrossAServerCrashAndCountsOnlyAcks) {
    JetStreamFixture js;
    LogCapture log;
    auto publisher = connect(js);
    ASSERT_TRUE(publisher);
    std::vector<TestStream> streams(3);
    for (size_t i = 0; i < streams.size(); ++i) {
        streams[i].subject = "t.dev" + std::to_string(i);
        streams[i].handle = publisher->addStream(streams[i].subject, "binary", streams[i].counters,
                                                 jetStream("dev" + std::to_string(i)));
    }
    TestStream core;  // beside them, on the same publisher: core publishing, not captured
    core.subject = "core.dev";
    core.handle = publisher->addStream(core.subject, "binary", core.counters);
    Producer& producer = publisher->addProducer(1 << 20);
    publisher->run();
    std::vector<TestStream*> all{&streams[0], &streams[1], &streams[2], &core};

    produce(producer, all, 300ms);
    js.server().kill();
    produce(producer, all, 1000ms);
    for (TestStream& s : streams) {
        // Nothing was acknowledged for the last second: those are pending, not published.
        const StreamCounters::Snapshot c = s.counters->snapshot();
        EXPECT_GE(c.pending, 900U) << s.subject;
        EXPECT_EQ(c.published + c.pending, c.offered) << s.subject;
    }
    ASSERT_TRUE(js.server().restart());
    produce(producer, all, 300ms);
    // One device goes while the others carry on: what it had is delivered first.
    publisher->removeStream(streams[2].handle);
    produce(producer, {&streams[0], &streams[1]}, 200ms);
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(streams.begin(), streams.end(),
                           [](const TestStream& s) { return s.counters->published() == s.next; });
    })) << "published "
        << streams[0].counters->published() << " of " << streams[0].next;
    publisher->stop();

    Stored stored = js.stored();
    for (TestStream& s : streams) {
        const StreamCounters::Snapshot c = s.counters->snapshot();
        EXPECT_EQ(c.offered, s.next) << s.subject;
        EXPECT_EQ(c.published, s.next) << s.subject;
        EXPECT_EQ(c.lostTotal(), 0U) << s.subject;
        EXPECT_EQ(c.pending, 0U) << s.subject;
        EXPECT_EQ(stored.numbers[s.subject], upTo(s.next))
            << s.subject << ": not each once in order";
    }
    EXPECT_EQ(stored.numbers.count(core.subject), 0U);
    EXPECT_EQ(log.count("NATS connection for JetStream lost"), 1U);
    EXPECT_EQ(log.count("NATS connection for JetStream re-established"), 1U);
    // The cause before its effects: the line that says why the connection went comes
    // before any device's line about it.
    const std::vector<std::string> lines = log.lines();
    const auto first = [&](std::string_view part) {
        return std::find_if(
                   lines.begin(), lines.end(),
                   [&](const std::string& l) { return l.find(part) != std::string::npos; }) -
               lines.begin();
    };
    EXPECT_LT(first("NATS connection for JetStream lost"), first("JetStream did not acknowledge"));
    for (size_t i = 0; i < streams.size(); ++i) {
        EXPECT_EQ(log.count("Device 'dev" + std::to_string(i) + "': JetStream did not acknowledge"),
                  1U);
    }
}

TEST(PublisherJetStream, RefusesASubjectNoStreamCapturesAndWarnsOfAShortDuplicateWindow) {
    JetStreamFixture js;
    js.addStream("SHORT", "short.>", 1s);
    LogCapture log;
    auto publisher = connect(js);
    ASSERT_TRUE(publisher);
    auto counters = std::make_shared<StreamCounters>();
    try {
        publisher->addStream("u.press", "binary", counters, jetStream("press"));
        FAIL() << "a subject no stream captures was taken";
    } catch (const std::invalid_argument& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("Device 'press': no JetStream stream captures its subject 'u.press'"),
                  std::string::npos)
            << what;
        EXPECT_NE(what.find("nats stream add"), std::string::npos) << what;
    }
    // 1 MiB of 100-byte messages at 1 kHz: about 9 s of outage held, and 1 s of window.
    StreamDelivery d = jetStream("oven");
    d.messagesPerSecond = 1000;
    d.messageBytes = 100;
    (void)publisher->addStream("short.oven", "binary", counters, d);
    EXPECT_EQ(log.count("Device 'oven': the stream 'SHORT' drops re-sent messages for 1.0 s"), 1U);
    // The default window (2 min) outlasts that: no warning.
    (void)publisher->addStream("t.oven", "binary", std::make_shared<StreamCounters>(), d);
    EXPECT_EQ(log.count("drops re-sent messages"), 1U);
    publisher->stop();
}

// The server is down for a second while a device sends at 1 kHz into a backlog of about
// 300 messages and no spool: what the stream stored plus what was counted lost is every
// message, and the stored ones are in order.
TEST(PublisherJetStream, LosesWithoutASpoolExactlyWhatItCountsAsBacklogFull) {
    JetStreamFixture js;
    auto publisher = connect(js);
    ASSERT_TRUE(publisher);
    TestStream s;
    s.subject = "t.small";
    s.handle = publisher->addStream(s.subject, "binary", s.counters, jetStream("small", 8 * 1024));
    Producer& producer = publisher->addProducer(1 << 20);
    publisher->run();
    produce(producer, {&s}, 200ms);
    js.server().kill();
    produce(producer, {&s}, 1000ms);
    ASSERT_TRUE(js.server().restart());
    produce(producer, {&s}, 300ms);
    ASSERT_TRUE(waitUntil([&] { return s.counters->snapshot().pending == 0; }));
    publisher->stop();

    const StreamCounters::Snapshot c = s.counters->snapshot();
    Stored stored = js.stored();
    const std::vector<uint32_t>& numbers = stored.numbers[s.subject];
    EXPECT_GT(lost(c, Loss::BacklogFull), 0U);
    EXPECT_EQ(c.lostTotal(), lost(c, Loss::BacklogFull));
    EXPECT_EQ(c.published, numbers.size());
    EXPECT_EQ(numbers.size() + c.lostTotal(), s.next);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()) &&
                std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end());
}

// Stopped during an outage, the publisher spools what was not acknowledged; the next one
// (a restart) sends it first with the same message IDs, and the stream stores each once.
TEST(PublisherJetStream, SpoolsWhatIsPendingAtStopAndTheNextPublisherDeliversItOnce) {
    JetStreamFixture js;
    TempDir spool;
    LogCapture log;
    StreamDelivery d = jetStream("line/1", 8 * 1024);  // a name that is no plain file name
    d.spoolDir = spool.path();
    d.spoolMaxBytes = 16 << 20;
    TestStream s;
    s.subject = "t.line1";
    {
        auto publisher = connect(js);
        ASSERT_TRUE(publisher);
        s.handle = publisher->addStream(s.subject, "binary", s.counters, d);
        Producer& producer = publisher->addProducer(1 << 20);
        publisher->run();
        produce(producer, {&s}, 300ms);
        js.server().kill();
        produce(producer, {&s}, 700ms);
        publisher->stop();
    }
    const StreamCounters::Snapshot first = s.counters->snapshot();
    EXPECT_EQ(first.lostTotal(), 0U);
    EXPECT_GT(first.pending, 600U) << "spooled at stop, still to be delivered";
    EXPECT_EQ(first.published + first.pending, s.next);
    EXPECT_EQ(log.count("messages pending at stop, spooled"), 1U);
    EXPECT_TRUE(std::filesystem::is_directory(spool.path() + "/line%2F1"));

    ASSERT_TRUE(js.server().restart());
    auto counters = std::make_shared<StreamCounters>();
    auto publisher = connect(js);
    ASSERT_TRUE(publisher);
    (void)publisher->addStream(s.subject, "binary", counters, d);
    publisher->run();
    EXPECT_EQ(counters->offered(), first.pending);
    EXPECT_EQ(log.count("Device 'line/1': " + std::to_string(first.pending) +
                        " messages of an earlier run in its spool"),
              1U);
    ASSERT_TRUE(waitUntil([&] { return counters->published() == first.pending; }));
    publisher->stop();
    EXPECT_EQ(counters->snapshot().pending, 0U);
    Stored stored = js.stored();
    EXPECT_EQ(stored.numbers[s.subject], upTo(s.next));
}

}  // namespace
