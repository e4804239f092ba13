// The NATS side as a component, against a real nats-server and a subscriber of our own:
// several producer threads on several streams, streams coming and going while it runs,
// the counters read from another thread all along, a stop with the server gone, and a
// subject the server's permissions refuse.
#include <arpa/inet.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Eventually.h"
#include "LogCapture.h"
#include "NatsServer.h"
#include "Subscriber.h"
#include "bridge/nats/Connection.h"
#include "bridge/nats/Publisher.h"
#include "bridge/nats/PublisherInternal.h"

namespace {

using namespace std::chrono_literals;
using bridge::nats::Loss;
using bridge::nats::Producer;
using bridge::nats::Publisher;
using bridge::nats::StreamCounters;
using bridge::nats::StreamHandle;
using testsupport::Clock;
using testsupport::eventually;
using testsupport::LogCapture;
using testsupport::NatsServer;
using testsupport::Subscriber;

uint64_t lost(const StreamCounters::Snapshot& s, Loss reason) {
    return s.lost[static_cast<size_t>(reason)];
}

// Shuts the sending side of this process's TCP connections to 127.0.0.1:`port` (the
// client's socket): their next write fails with EPIPE, as a write into a connection that
// the peer reset does, while a reader waiting for a silent peer sees nothing. How many.
int cutSendingTo(uint16_t port) {
    int cut = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const int fd = std::stoi(name);
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
            ntohs(peer.sin_port) == port && ::shutdown(fd, SHUT_WR) == 0) {
            ++cut;
        }
    }
    return cut;
}

// Message k of a stream: k as 4 bytes little-endian, then 12 bytes of (k + i).
constexpr size_t kPayload = 16;

size_t writeMessage(std::span<uint8_t> out, uint32_t k) {
    for (size_t i = 0; i < kPayload; ++i) {
        out[i] = i < 4 ? static_cast<uint8_t>(k >> (8 * i)) : static_cast<uint8_t>(k + i);
    }
    return kPayload;
}

struct TestStream {
    TestStream() = default;
    explicit TestStream(std::string name) : subject(std::move(name)) {}
    std::string subject;
    std::shared_ptr<StreamCounters> counters = std::make_shared<StreamCounters>();
    StreamHandle handle;
};

// Offers messages 0..n-1 on the stream, as fast as the ring takes them, never waiting.
void offerAll(Producer& producer, TestStream& stream, uint32_t n) {
    for (uint32_t k = 0; k < n; ++k) {
        (void)producer.offer(stream.handle, kPayload, kPayload,
                             [k](std::span<uint8_t> out) { return writeMessage(out, k); });
    }
}

// The counters of `streams`, sampled from another thread until stop(): each snapshot adds
// up (everything offered is published, lost or pending) and nothing ever goes back.
class CounterWatch {
public:
    explicit CounterWatch(std::vector<TestStream>& streams) : streams_(streams) {
        thread_ = std::thread([this] { watch(); });
    }
    ~CounterWatch() { finish(); }
    CounterWatch(const CounterWatch&) = delete;
    CounterWatch& operator=(const CounterWatch&) = delete;
    CounterWatch(CounterWatch&&) = delete;
    CounterWatch& operator=(CounterWatch&&) = delete;

    std::string finish() {
        done_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        return problem_;
    }
    size_t samples() const { return samples_; }

private:
    void watch() {
        std::vector<StreamCounters::Snapshot> before(streams_.size());
        while (!done_ && problem_.empty()) {
            for (size_t i = 0; i < streams_.size(); ++i) {
                const StreamCounters::Snapshot s = streams_[i].counters->snapshot();
                const uint64_t settled = s.published + s.lostTotal() - lost(s, Loss::HandOffFull);
                if (settled + s.pending != s.offered || s.published < before[i].published ||
                    s.offered < before[i].offered || s.lostTotal() < before[i].lostTotal()) {
                    problem_ = streams_[i].subject + ": offered " + std::to_string(s.offered) +
                               " published " + std::to_string(s.published) + " lost " +
                               std::to_string(s.lostTotal()) + " pending " +
                               std::to_string(s.pending);
                }
                before[i] = s;
            }
            ++samples_;
            std::this_thread::sleep_for(200us);
        }
    }

    std::vector<TestStream>& streams_;
    std::atomic<bool> done_{false};
    std::string problem_;
    size_t samples_ = 0;
    std::thread thread_;
};

TEST(Publisher, DeliversEveryStreamOfEveryProducerInOrderAndCountsWhatTheServerConfirmed) {
    constexpr int kProducers = 3;
    constexpr int kStreamsEach = 3;
    constexpr uint32_t kMessages = 4000;
    NatsServer server;
    Subscriber subscriber(server.url(), "t.>", kPayload);
    auto publisher = Publisher::connect({server.url()});
    ASSERT_TRUE(publisher);
    std::vector<TestStream> streams(kProducers * kStreamsEach);
    for (size_t i = 0; i < streams.size(); ++i) {
        streams[i].subject = "t.stream" + std::to_string(i);
        streams[i].handle = publisher->addStream(streams[i].subject, "binary", streams[i].counters);
    }
    std::vector<Producer*> producers;
    for (int p = 0; p < kProducers; ++p) {
        // Small rings: the producers wrap them many times and sometimes find them full.
        producers.push_back(&publisher->addProducer(64 << 10));
    }
    publisher->run();
    CounterWatch watch(streams);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (uint32_t k = 0; k < kMessages; ++k) {
                for (int s = 0; s < kStreamsEach; ++s) {
                    TestStream& stream = streams[static_cast<size_t>(p * kStreamsEach + s)];
                    (void)producers[static_cast<size_t>(p)]->offer(
                        stream.handle, kPayload, kPayload,
                        [k](std::span<uint8_t> out) { return writeMessage(out, k); });
                }
                if (k % 64 == 0) {
                    std::this_thread::sleep_for(100us);  // a device's pace, roughly
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    publisher->stop();
    EXPECT_EQ(watch.finish(), "");
    EXPECT_GT(watch.samples(), 10u);

    for (TestStream& stream : streams) {
        const StreamCounters::Snapshot s = stream.counters->snapshot();
        EXPECT_EQ(s.given(), kMessages) << stream.subject;
        EXPECT_EQ(s.pending, 0u) << stream.subject;
        EXPECT_EQ(s.published + s.lostTotal(), kMessages) << stream.subject;
        EXPECT_EQ(s.lostTotal(), lost(s, Loss::HandOffFull)) << stream.subject;
        const std::vector<uint32_t> got = subscriber.waitFor(stream.subject, s.published);
        EXPECT_EQ(got.size(), s.published) << stream.subject;
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end()) &&
                    std::adjacent_find(got.begin(), got.end()) == got.end())
            << stream.subject << ": not each once in order";
    }
}

TEST(Publisher, TakesStreamsAndProducersAddedAndRemovedWhileItRuns) {
    NatsServer server;
    Subscriber subscriber(server.url(), "t.>", kPayload);
    auto publisher = Publisher::connect({server.url()});
    ASSERT_TRUE(publisher);
    std::vector<TestStream> streams(6);
    for (size_t i = 0; i < streams.size(); ++i) {
        streams[i].subject = "t.live" + std::to_string(i);
    }
    streams[0].handle = publisher->addStream(streams[0].subject, "binary", streams[0].counters);
    publisher->run();
    Producer& first = publisher->addProducer(1 << 20);
    offerAll(first, streams[0], 500);
    // A device comes and goes at a time: each new one may reuse the slot of one removed.
    for (size_t i = 1; i < streams.size(); ++i) {
        streams[i].handle = publisher->addStream(streams[i].subject, "binary", streams[i].counters);
        Producer& producer = i % 2 == 0 ? first : publisher->addProducer(1 << 20);
        offerAll(producer, streams[i], 300);
        publisher->removeStream(streams[i - 1].handle);
    }
    publisher->stop();
    for (size_t i = 0; i < streams.size(); ++i) {
        const uint32_t n = i == 0 ? 500 : 300;
        const StreamCounters::Snapshot s = streams[i].counters->snapshot();
        EXPECT_EQ(s.published, n) << streams[i].subject;
        EXPECT_EQ(subscriber.waitFor(streams[i].subject, n).size(), n) << streams[i].subject;
    }
}

TEST(Publisher, StoppedWithTheServerGoneCountsWhatItHeldAsLostAndReturnsWithinItsBound) {
    auto server = std::make_unique<NatsServer>();
    LogCapture log;
    auto publisher = Publisher::connect({server->url(), 3000ms, 500ms});
    ASSERT_TRUE(publisher);
    TestStream stream("t.gone");
    stream.handle = publisher->addStream(stream.subject, "binary", stream.counters);
    Producer& producer = publisher->addProducer(1 << 20);
    publisher->run();
    offerAll(producer, stream, 100);
    (void)eventually([&] { return stream.counters->published() >= 100; }, 5s, 1ms);
    ASSERT_EQ(stream.counters->published(), 100u);
    server->kill();
    std::this_thread::sleep_for(100ms);  // the client notices and reconnects meanwhile
    offerAll(producer, stream, 50);
    const auto stopAt = Clock::now();
    publisher->stop();
    const auto took = Clock::now() - stopAt;

    const StreamCounters::Snapshot s = stream.counters->snapshot();
    EXPECT_EQ(s.published, 100u);
    EXPECT_EQ(s.pending, 0u);
    EXPECT_EQ(s.lostTotal(), 50u);
    EXPECT_EQ(lost(s, Loss::UnsentAtStop), 50u) << "they were in the reconnect buffer";
    EXPECT_LT(took, 2s) << "half a second without a connection, and the close";
    EXPECT_EQ(log.countStarting("NATS connection lost: " + server->url()), 1u);
}

// Messages on the socket that the server never read are not counted published, although
// the PING after them "succeeded": the server hangs with them unread, the connection's
// sending side breaks (as a reset breaks it), and the PING cannot be written.
TEST(Publisher, CountsNothingPublishedWhenThePingAfterItCouldNotBeWritten) {
    NatsServer server;
    bridge::nats::PublisherSettings settings{server.url(), 1000ms, 300ms};
    settings.sendAsap = true;  // each message on the socket within its publish
    auto publisher = Publisher::connect(settings);
    ASSERT_TRUE(publisher);
    TestStream stream("t.cut");
    stream.handle = publisher->addStream(stream.subject, "binary", stream.counters);
    Producer& producer = publisher->addProducer(1 << 20);
    publisher->run();
    offerAll(producer, stream, 100);
    (void)eventually([&] { return stream.counters->published() >= 100; }, 5s, 100us);
    ASSERT_EQ(stream.counters->published(), 100u);
    // The next PING comes 50 ms (kFlushInterval) after that confirmation: meanwhile 100 more
    // reach the socket of a server that has stopped reading, and the socket's sending side
    // breaks.
    server.pause();
    offerAll(producer, stream, 100);
    (void)eventually([&] { return stream.counters->accepted() >= 200; }, 5s, 100us);
    ASSERT_EQ(stream.counters->accepted(), 200u);
    ASSERT_EQ(cutSendingTo(server.port()), 1);
    // Ten PINGs' time: none of them reaches the server.
    (void)eventually([&] { return stream.counters->published() != 100; },
                     10 * bridge::nats::kFlushInterval, 1ms);
    EXPECT_EQ(stream.counters->published(), 100u) << "counted before the server read them";
    server.resume();  // it reads them now, and the end of the connection: they may have arrived
    publisher->stop();
    const StreamCounters::Snapshot s = stream.counters->snapshot();
    EXPECT_EQ(s.published, 100u);
    EXPECT_EQ(s.pending, 0u);
    EXPECT_EQ(lost(s, Loss::UnconfirmedAtBreak) + lost(s, Loss::UnconfirmedAtStop), 100u);
}

TEST(Publisher, CountsMessagesTheServerRejectsAsLostAndSaysSoOnce) {
    NatsServer server(NatsServer::Options{}, R"(authorization { users = [
        { user: "bridge", password: "pw", permissions: { publish: { deny: ["t.denied"] } } }
        { user: "watch", password: "pw" } ] })");
    const std::string port = std::to_string(server.port());
    Subscriber subscriber("nats://watch:pw@127.0.0.1:" + port, "t.>", kPayload);
    LogCapture log;
    auto publisher = Publisher::connect({"nats://bridge:pw@127.0.0.1:" + port});
    ASSERT_TRUE(publisher);
    TestStream allowed("t.allowed");
    TestStream denied("t.denied");
    allowed.handle = publisher->addStream(allowed.subject, "binary", allowed.counters);
    denied.handle = publisher->addStream(denied.subject, "binary", denied.counters);
    Producer& producer = publisher->addProducer(1 << 20);
    publisher->run();
    for (uint32_t k = 0; k < 300; ++k) {
        for (TestStream* stream : {&allowed, &denied}) {
            (void)producer.offer(stream->handle, kPayload, kPayload,
                                 [k](std::span<uint8_t> out) { return writeMessage(out, k); });
        }
        std::this_thread::sleep_for(200us);
    }
    publisher->stop();
    const StreamCounters::Snapshot a = allowed.counters->snapshot();
    const StreamCounters::Snapshot d = denied.counters->snapshot();
    EXPECT_EQ(a.published, 300u);
    EXPECT_EQ(a.lostTotal(), 0u);
    EXPECT_EQ(d.published, 0u);
    EXPECT_EQ(lost(d, Loss::RejectedByServer), 300u);
    EXPECT_EQ(subscriber.waitFor(allowed.subject, 300).size(), 300u);
    EXPECT_TRUE(subscriber.now(denied.subject).empty());
    EXPECT_EQ(
        log.countStarting("NATS server rejected a message on 't.denied': Permissions Violation"),
        1u);
}

}  // namespace

// The pause between passes follows the pace: about kGatherPerPass messages a pass, within
// [1 ms, the longest pause the publisher was given]; with the default, always 1 ms.
TEST(PassPause, GathersAboutEightMessagesAPassWithinItsBounds) {
    using bridge::nats::kPassInterval;
    using bridge::nats::nextPassPause;
    using std::chrono::nanoseconds;
    struct Case {
        nanoseconds previous;
        size_t moved;
        nanoseconds longest;
        nanoseconds expected;
    };
    const Case cases[] = {
        {1ms, 1, 2ms, 2ms},        // 1,000 a second: as slow as it goes
        {2ms, 2, 2ms, 2ms},        // and it stays there
        {1ms, 4, 2ms, 2ms},        // 4,000 a second
        {2ms, 16, 2ms, 1ms},       // 8,000 a second: the shortest
        {1ms, 4096, 2ms, 1ms},     // a full pass
        {1500us, 12, 2ms, 1ms},    // between the bounds
        {2ms, 10, 2ms, 1600us},    // 5,000 a second
        {1600us, 8, 2ms, 1600us},  // and it stays there
        {1ms, 1, 1ms, 1ms},        // the default: no gathering beyond 1 ms
        {1ms, 1, 0ms, 1ms},        // nor below it
        {1ms, 1, 4ms, 4ms},        // a longer bound
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nextPassPause(c.previous, c.moved, c.longest), c.expected)
            << c.previous.count() << " ns, " << c.moved << " moved, bound " << c.longest.count()
            << " ns";
    }
    static_assert(kPassInterval == 1ms);
    EXPECT_EQ(bridge::nats::PublisherSettings{}.longestPassPause, 1ms);
}

namespace {

struct QuietListener : bridge::nats::ConnectionListener {
    void onAsyncError(natsStatus /*status*/, std::string_view /*text*/) override {}
    void onDisconnected() override {}
    void onReconnected() override {}
    void onClosed(std::string_view /*lastError*/) override {}
};

}  // namespace

// Asked to, the client writes each message to the socket within the publish: nothing is
// left in its buffer for the flusher thread.
TEST(Connection, WritesEachMessageWithinThePublishWhenAskedTo) {
    NatsServer server;
    QuietListener listener;
    auto connection = bridge::nats::Connection::open(server.url(), listener, false, nullptr, true);
    ASSERT_TRUE(connection);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(natsConnection_PublishString(connection->get(), "t.asap", "x"), NATS_OK);
        ASSERT_EQ(natsConnection_Buffered(connection->get()), 0) << "message " << i;
    }
}

// A round trip counts only when the server answered: with the server hung and the PING
// unwritable (the socket's sending side broken, as by a reset), it fails, although the
// client's FlushTimeout answers NATS_OK there (3.4.1; measured).
TEST(Connection, ARoundTripSucceedsOnlyWhenTheServerAnsweredThePing) {
    NatsServer server;
    QuietListener listener;
    auto connection = bridge::nats::Connection::open(server.url(), listener, false);
    ASSERT_TRUE(connection);
    EXPECT_EQ(bridge::nats::roundTrip(connection->get(), 5000), NATS_OK);
    server.pause();
    ASSERT_EQ(cutSendingTo(server.port()), 1);
    EXPECT_NE(bridge::nats::roundTrip(connection->get(), 1000), NATS_OK);
    server.resume();
}
