// bridge::Morvalin end to end in one process: the simulated device on a loopback address of
// the test's own, a real nats-server and a NATS subscriber of the test's. The logger is
// captured at DEBUG, so the per-packet lines are checked too. The worker thread, the
// library's listeners and the publishing path run as they do in the module, with queries
// from other threads, which is what the sanitizer builds are to see.
#include <nats/nats.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Device.h"
#include "Eventually.h"
#include "NatsServer.h"
#include "bridge/Morvalin.h"
#include "utils/Logger.h"

namespace {

using namespace std::chrono_literals;
using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;
using testsupport::Clock;
using testsupport::Device;
using testsupport::kLiveness;
using testsupport::NatsServer;

// The device sends 3 data bytes every 5 ms. A test runs for well under a second of packets,
// so the device's packet number k stays below 65536 and equals the sequence count.
constexpr uint16_t kSize = 3;
constexpr uint32_t kRpiUs = 5000;
constexpr uint8_t kMultiplier = 5;  // 640 ms without data before the connection times out
constexpr const char* kSubject = "plc.data";

bool eventually(const std::function<bool()>& condition) {
    return testsupport::eventually(condition, kLiveness, 1ms);
}

// ---- Log lines ----------------------------------------------------------------------------

struct LogLine {
    LogLevel level;
    std::string text;
    bool operator==(const LogLine&) const = default;
};

void PrintTo(const LogLine& line, std::ostream* os) {
    *os << eipScanner::utils::logLevelName(line.level) << " \"" << line.text << '"';
}

using LogLines = std::vector<LogLine>;

// Every line the logger writes, in order.
class LogCapture {
public:
    void add(LogLevel level, std::string_view text) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back({level, std::string(text)});
        }
        written_.notify_all();
    }

    LogLines lines() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    size_t size() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return lines_.size();
    }

    // Waits until a line with exactly this text has been written.
    bool waitFor(std::string_view text) {
        std::unique_lock<std::mutex> lock(mutex_);
        return written_.wait_for(lock, kLiveness, [&] {
            return std::any_of(lines_.begin(), lines_.end(),
                               [&](const LogLine& l) { return l.text == text; });
        });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable written_;
    LogLines lines_;
};

size_t countStartingWith(const LogLines& lines, std::string_view prefix) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const LogLine& l) {
        return std::string_view(l.text).starts_with(prefix);
    }));
}

size_t indexOf(const LogLines& lines, std::string_view text) {
    return static_cast<size_t>(
        std::find_if(lines.begin(), lines.end(), [&](const LogLine& l) { return l.text == text; }) -
        lines.begin());
}

// The lines from `first` on at `level` or more severe (a lower number).
LogLines severeLines(const LogLines& lines, LogLevel level, size_t first = 0) {
    LogLines kept;
    for (size_t i = first; i < lines.size(); ++i) {
        if (static_cast<int>(lines[i].level) <= static_cast<int>(level)) {
            kept.push_back(lines[i]);
        }
    }
    return kept;
}

::testing::AssertionResult containsInOrder(const LogLines& lines, const LogLines& expected) {
    auto at = lines.begin();
    for (const LogLine& e : expected) {
        at = std::find(at, lines.end(), e);
        if (at == lines.end()) {
            return ::testing::AssertionFailure()
                   << "missing, or out of order: " << ::testing::PrintToString(e);
        }
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// ---- What the device sends and the bridge makes of it --------------------------------------

// The device's data for its k-th packet: bytes 0..3 are k little-endian, byte i >= 4 is
// (k + i) & 0xFF; a shorter packet has the first bytes of the same.
std::string counterPattern(uint32_t k, size_t size) {
    std::string bytes;
    for (size_t i = 0; i < size; ++i) {
        const uint32_t value = i < 4 ? k >> (8 * i) : k + static_cast<uint32_t>(i);
        bytes.push_back(static_cast<char>(value & 0xFFu));
    }
    return bytes;
}

std::string receiveLine(uint64_t ordinal, uint16_t sequence, const std::string& data) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    std::string text = "EIP RX [" + std::to_string(ordinal) + "] seq=" + std::to_string(sequence) +
                       " size=" + std::to_string(data.size()) + " data=";
    for (const char c : data) {
        const auto byte = static_cast<unsigned char>(c);
        text += {kDigits[byte >> 4], kDigits[byte & 0xFU], ' '};
    }
    return text;
}

std::string binaryPayload(uint16_t sequence, const std::string& data) {
    return std::string{static_cast<char>(sequence & 0xFFU), static_cast<char>(sequence >> 8)} +
           data;
}

std::string jsonPayload(std::time_t timestamp, uint16_t sequence, const std::string& data) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    std::string hex;
    for (const char c : data) {
        const auto byte = static_cast<unsigned char>(c);
        hex += {kDigits[byte >> 4], kDigits[byte & 0xFU]};
    }
    return R"({"timestamp":)" + std::to_string(timestamp) + R"(,"sequence":)" +
           std::to_string(sequence) + R"(,"size":)" + std::to_string(data.size()) + R"(,"data":")" +
           hex + R"("})";
}

::testing::AssertionResult isJsonPayload(const std::string& payload, std::time_t from,
                                         std::time_t to, uint16_t sequence,
                                         const std::string& data) {
    for (std::time_t t = from; t <= to; ++t) {
        if (payload == jsonPayload(t, sequence, data)) {
            return ::testing::AssertionSuccess();
        }
    }
    return ::testing::AssertionFailure()
           << payload << " is not " << jsonPayload(from, sequence, data)
           << " with a timestamp from " << from << " to " << to;
}

std::string summaryLine(uint64_t received, uint64_t published) {
    return "Bridge stopped - Messages received: " + std::to_string(received) +
           " - Messages published: " + std::to_string(published);
}

// What the bridge logs after the receive line of its n-th packet.
using AfterReceive = std::function<LogLines(uint64_t ordinal)>;

AfterReceive publishedAs(bool binary) {
    return [binary](uint64_t ordinal) {
        return LogLines{{LogLevel::DEBUG, "Published to NATS [" + std::to_string(ordinal) +
                                              "]: " + std::to_string(kSize) + " bytes (" +
                                              (binary ? "binary" : "JSON") + ")"}};
    };
}

LogLines publishFails(uint64_t /*ordinal*/) {
    return {{LogLevel::ERROR, "Error publishing to NATS: Invalid Subject"},
            {LogLevel::WARNING, "Failed to publish data to NATS"}};
}

std::optional<uint16_t> sequenceOf(std::string_view receive) {
    constexpr std::string_view kKey = "] seq=";
    const size_t at = receive.find(kKey);
    uint16_t sequence = 0;
    if (at == std::string_view::npos || std::from_chars(receive.data() + at + kKey.size(),
                                                        receive.data() + receive.size(), sequence)
                                                .ec != std::errc{}) {
        return std::nullopt;
    }
    return sequence;
}

// The packet path's lines (receive, publish, publish failure) must be, for the n-th packet
// of the bridge's life, "EIP RX [n] ..." with the device's data for that sequence count,
// and afterReceive(n) after it. The receive lines come from the worker thread and the
// others from the publishing thread, so the two may interleave; each thread's lines are
// in packet order. The packets' sequence counts are returned through `sequences`.
::testing::AssertionResult eachPacketIsLoggedThen(const LogLines& log,
                                                  const AfterReceive& afterReceive,
                                                  std::vector<uint16_t>& sequences) {
    std::vector<size_t> receivedAt;  // index in the log of packet n's receive line
    LogLines after;
    std::vector<size_t> afterAt;
    for (size_t i = 0; i < log.size(); ++i) {
        const std::string_view t = log[i].text;
        if (t.starts_with("EIP RX [")) {
            receivedAt.push_back(i);
        } else if (t.starts_with("Published to NATS") ||
                   t.starts_with("Error publishing to NATS") ||
                   t == "Failed to publish data to NATS" || t == "No active NATS connection") {
            after.push_back(log[i]);
            afterAt.push_back(i);
        }
    }
    sequences.clear();
    size_t next = 0;  // in `after`
    for (const size_t at : receivedAt) {
        const uint64_t ordinal = sequences.size() + 1;
        const auto sequence = sequenceOf(log[at].text);
        const LogLine expected{
            LogLevel::DEBUG, sequence
                                 ? receiveLine(ordinal, *sequence, counterPattern(*sequence, kSize))
                                 : std::string()};
        if (!sequence || log[at] != expected) {
            return ::testing::AssertionFailure()
                   << "expected " << ::testing::PrintToString(expected) << ", got "
                   << ::testing::PrintToString(log[at]);
        }
        for (const LogLine& e : afterReceive(ordinal)) {
            if (next >= after.size() || after[next] != e || afterAt[next] < at) {
                return ::testing::AssertionFailure()
                       << "expected " << ::testing::PrintToString(e)
                       << " after the receive line of "
                       << "packet " << ordinal << ", got "
                       << (next < after.size() ? ::testing::PrintToString(after[next]) : "nothing");
            }
            ++next;
        }
        sequences.push_back(*sequence);
    }
    if (next != after.size()) {
        return ::testing::AssertionFailure()
               << "more publish lines than packets: " << ::testing::PrintToString(after[next]);
    }
    if (sequences.empty()) {
        return ::testing::AssertionFailure() << "no packet was logged";
    }
    return ::testing::AssertionSuccess();
}

// ---- A subscriber of our own ----------------------------------------------------------------

struct NatsDeleter {
    void operator()(natsConnection* c) const noexcept { natsConnection_Destroy(c); }
    void operator()(natsSubscription* s) const noexcept { natsSubscription_Destroy(s); }
    void operator()(natsMsg* m) const noexcept { natsMsg_Destroy(m); }
};

class Subscriber {
public:
    Subscriber(const std::string& url, const std::string& subject) {
        natsConnection* connection = nullptr;
        check(natsConnection_ConnectTo(&connection, url.c_str()));
        connection_.reset(connection);
        natsSubscription* subscription = nullptr;
        check(natsConnection_SubscribeSync(&subscription, connection_.get(), subject.c_str()));
        subscription_.reset(subscription);
        // The server has the subscription once it has answered a PING sent after it.
        check(natsConnection_Flush(connection_.get()));
    }

    // The next message's payload, or nothing when none arrives within `bound`.
    std::optional<std::string> next(std::chrono::milliseconds bound = kLiveness) {
        natsMsg* raw = nullptr;
        if (natsSubscription_NextMsg(&raw, subscription_.get(), bound.count()) != NATS_OK) {
            return std::nullopt;
        }
        const std::unique_ptr<natsMsg, NatsDeleter> message(raw);
        return std::string(natsMsg_GetData(message.get()),
                           static_cast<size_t>(natsMsg_GetDataLength(message.get())));
    }

private:
    static void check(natsStatus status) {
        if (status != NATS_OK) {
            throw std::runtime_error(std::string("subscriber: ") + natsStatus_GetText(status));
        }
    }

    std::unique_ptr<natsConnection, NatsDeleter> connection_;
    std::unique_ptr<natsSubscription, NatsDeleter> subscription_;
};

// ---- Queries from another thread -------------------------------------------------------------

struct Sample {
    size_t linesBefore;  // log lines written before the queries were asked
    bool running;
    uint64_t published;  // read before received: a packet is received before it is published
    uint64_t received;
    uint64_t reconnects;
    size_t linesAfter;  // log lines written by the time they had answered
};

// Asks the bridge's four queries over and over from a thread of its own until finish().
class QueryPoller {
public:
    QueryPoller(const bridge::Morvalin& bridge, const LogCapture& log)
        : thread_([this, &bridge, &log](const std::stop_token& stop) {
              while (!stop.stop_requested()) {
                  Sample s{};
                  s.linesBefore = log.size();
                  s.running = bridge.isRunning();
                  s.published = bridge.getPublishedCount();
                  s.received = bridge.getReceivedCount();
                  s.reconnects = bridge.getReconnectCount();
                  s.linesAfter = log.size();
                  samples_.push_back(s);
                  std::this_thread::sleep_for(100us);
              }
          }) {}

    std::vector<Sample> finish() {
        thread_.request_stop();
        thread_.join();
        return std::move(samples_);
    }

private:
    std::vector<Sample> samples_;
    std::jthread thread_;
};

// Counters never go back, none is ahead of the one it follows from, and there are `reconnects`
// reconnections at most.
::testing::AssertionResult countersOnlyGrow(const std::vector<Sample>& samples,
                                            uint64_t reconnects) {
    if (samples.empty()) {
        return ::testing::AssertionFailure() << "no query was answered";
    }
    for (size_t i = 0; i < samples.size(); ++i) {
        const Sample& s = samples[i];
        const Sample& before = samples[i > 0 ? i - 1 : 0];
        if (s.published > s.received || s.received < before.received ||
            s.published < before.published || s.reconnects < before.reconnects ||
            s.reconnects > reconnects) {
            return ::testing::AssertionFailure()
                   << "sample " << i << ": published " << s.published << " received " << s.received
                   << " reconnects " << s.reconnects << ", after published " << before.published
                   << " received " << before.received << " reconnects " << before.reconnects;
        }
    }
    return ::testing::AssertionSuccess();
}

// ---- The bridge with its two peers -----------------------------------------------------------

class ABridge : public ::testing::Test {
protected:
    void SetUp() override {
        previousThreshold_ = Logger::getLogLevel();
        Logger::setSink([this](LogLevel level, std::string_view text) { log_.add(level, text); });
        Logger::setLogLevel(LogLevel::DEBUG);
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const LogLine& line : log_.lines()) {
                std::cerr << ::testing::PrintToString(line) << '\n';
            }
        }
        Logger::setSink({});
        Logger::setLogLevel(previousThreshold_);
    }

    std::unique_ptr<bridge::Morvalin> makeBridge(const std::string& subject, bool binary = true,
                                                 uint8_t multiplier = kMultiplier) {
        return std::make_unique<bridge::Morvalin>(device_.address(), nats_.url(), subject, binary,
                                                  4, 2, 1, kSize, kRpiUs,
                                                  testsupport::freeUdpPort(), multiplier);
    }

    static bool receives(const bridge::Morvalin& bridge, uint64_t count) {
        return eventually([&] { return bridge.getReceivedCount() >= count; });
    }

    Device device_{{"--t2o-size", std::to_string(kSize)}};
    NatsServer nats_;
    LogCapture log_;
    LogLevel previousThreshold_ = LogLevel::INFO;
};

struct Format {
    const char* name;
    bool binary;
};

class EveryPacket : public ABridge, public ::testing::WithParamInterface<Format> {};

TEST_P(EveryPacket, IsLoggedThenPublishedAndReachesTheSubscriberByteForByte) {
    const bool binary = GetParam().binary;
    Subscriber subscriber(nats_.url(), kSubject);
    auto bridge = makeBridge(kSubject, binary);
    const std::time_t from = std::time(nullptr);
    ASSERT_TRUE(bridge->start());
    ASSERT_TRUE(receives(*bridge, 20));
    bridge->stop();
    const std::time_t to = std::time(nullptr);

    std::vector<uint16_t> sequences;
    ASSERT_TRUE(eachPacketIsLoggedThen(log_.lines(), publishedAs(binary), sequences));
    EXPECT_EQ(bridge->getReceivedCount(), sequences.size());
    EXPECT_EQ(bridge->getPublishedCount(), sequences.size());
    EXPECT_TRUE(std::adjacent_find(sequences.begin(), sequences.end(),
                                   [](uint16_t a, uint16_t b) { return b <= a; }) ==
                sequences.end())
        << "sequence counts do not go up";
    for (const uint16_t sequence : sequences) {
        const auto payload = subscriber.next();
        ASSERT_TRUE(payload) << "no message for sequence " << sequence;
        const std::string data = counterPattern(sequence, kSize);
        if (binary) {
            EXPECT_EQ(*payload, binaryPayload(sequence, data));
        } else {
            EXPECT_TRUE(isJsonPayload(*payload, from, to, sequence, data));
        }
    }
    EXPECT_FALSE(subscriber.next(200ms)) << "more messages than packets";
}

INSTANTIATE_TEST_SUITE_P(BothFormats, EveryPacket,
                         ::testing::Values(Format{"Binary", true}, Format{"Json", false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ABridge, StartedAgainContinuesItsCountersAndItsDebugOrdinals) {
    auto bridge = makeBridge(kSubject);
    uint64_t firstRun = 0;
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(bridge->start());
        ASSERT_TRUE(receives(*bridge, bridge->getReceivedCount() + 5));
        bridge->stop();
        const LogLines lines = log_.lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2],
                  (LogLine{LogLevel::INFO,
                           summaryLine(bridge->getReceivedCount(), bridge->getPublishedCount())}));
        EXPECT_EQ(lines.back(), (LogLine{LogLevel::INFO, "Messages lost: 0"}));
        firstRun = run == 0 ? bridge->getReceivedCount() : firstRun;
    }
    std::vector<uint16_t> sequences;
    ASSERT_TRUE(eachPacketIsLoggedThen(log_.lines(), publishedAs(true), sequences));
    EXPECT_EQ(bridge->getReceivedCount(), sequences.size());
    EXPECT_EQ(bridge->getPublishedCount(), sequences.size());
    EXPECT_EQ(bridge->getReconnectCount(), 0u);
    // The second run is a new connection, whose sequence counts start again.
    ASSERT_GT(sequences.size(), firstRun);
    EXPECT_LT(sequences[firstRun], sequences[firstRun - 1]);
}

TEST_F(ABridge, DestroyedWhileRunningStopsFirstAndLogsEachStepInOrder) {
    auto bridge = makeBridge(kSubject);
    ASSERT_TRUE(bridge->start());
    ASSERT_TRUE(receives(*bridge, 3));
    const size_t destroyedAt = log_.size();
    bridge.reset();

    const LogLines lines = log_.lines();
    const LogLines expected{
        {LogLevel::WARNING, "Bridge destroyed while running - stopping..."},
        {LogLevel::INFO, "Stopping Morvalin..."},
        {LogLevel::INFO, "Worker thread finishing"},
        {LogLevel::INFO, "Closing EIP connection..."},
        {LogLevel::INFO, "Forward Close sent"},
        {LogLevel::INFO, "Closing NATS connection..."},
        {LogLevel::INFO, summaryLine(countStartingWith(lines, "EIP RX ["),
                                     countStartingWith(lines, "Published to NATS ["))},
        {LogLevel::INFO, "Messages lost: 0"},
    };
    EXPECT_EQ(severeLines(lines, LogLevel::INFO, destroyedAt), expected);
    EXPECT_TRUE(device_.waitEvent("forward-close "));
}

TEST_F(ABridge, ReconnectsOnceWhenThePausedDeviceResumesAndStaysRunningThroughout) {
    // 16 x 5 ms without data is a loss: quick to notice, and beyond what a loaded
    // machine holds a thread up (20 ms was not, with the whole suite in parallel).
    auto bridge = makeBridge(kSubject, true, 2);
    ASSERT_TRUE(bridge->start());
    ASSERT_TRUE(receives(*bridge, 5));
    QueryPoller poller(*bridge, log_);
    // Requests answered 500 ms late hold the reconnection's Forward Open back until the
    // device has resumed, so the new connection has data from its start.
    ASSERT_EQ(device_.command("delay 500"), "ok");
    ASSERT_EQ(device_.command("pause"), "ok");
    ASSERT_TRUE(log_.waitFor("Reconnect attempt 1..."));
    ASSERT_EQ(device_.command("resume"), "ok");
    ASSERT_EQ(device_.command("delay 0"), "ok");
    ASSERT_TRUE(log_.waitFor("Reconnected successfully (attempt 1)"));
    ASSERT_TRUE(receives(*bridge, bridge->getReceivedCount() + 5));
    const std::vector<Sample> samples = poller.finish();
    EXPECT_EQ(bridge->getReconnectCount(), 1u);
    bridge->stop();

    const LogLines lines = log_.lines();
    EXPECT_TRUE(containsInOrder(
        lines, {
                   {LogLevel::WARNING, "EIP connection closed by the PLC"},
                   {LogLevel::WARNING, "EIP connection lost, attempting reconnection..."},
                   {LogLevel::INFO, "Closing EIP connection..."},
                   {LogLevel::INFO, "Reconnect attempt 1..."},
                   {LogLevel::INFO, "Reconnected successfully (attempt 1)"},
               }));
    EXPECT_EQ(countStartingWith(lines, "EIP connection closed by the PLC"), 1u);
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](const Sample& s) {
        return s.running;
    })) << "isRunning() was false during the outage";
    EXPECT_TRUE(countersOnlyGrow(samples, 1));
    // Packets of the new connection carry on the numbering of the old one.
    std::vector<uint16_t> sequences;
    EXPECT_TRUE(eachPacketIsLoggedThen(lines, publishedAs(true), sequences));
}

TEST_F(ABridge, WithAnEmptySubjectCountsEachPacketAndLogsWhyItsPublishFailed) {
    auto bridge = makeBridge("");
    ASSERT_TRUE(bridge->start());
    ASSERT_TRUE(receives(*bridge, 5));
    bridge->stop();

    std::vector<uint16_t> sequences;
    EXPECT_TRUE(eachPacketIsLoggedThen(log_.lines(), publishFails, sequences));
    EXPECT_EQ(bridge->getReceivedCount(), sequences.size());
    EXPECT_EQ(bridge->getPublishedCount(), 0u);
}

TEST_F(ABridge, AnswersQueriesFromAnotherThreadAndRunsUntilBothSidesAreClosed) {
    auto bridge = makeBridge(kSubject);
    ASSERT_TRUE(bridge->start());
    QueryPoller poller(*bridge, log_);
    ASSERT_TRUE(receives(*bridge, 20));
    // Replies 300 ms late make the Forward Close, and so stop(), last that long.
    ASSERT_EQ(device_.command("delay 300"), "ok");
    bridge->stop();
    const std::vector<Sample> samples = poller.finish();
    EXPECT_FALSE(bridge->isRunning());

    const LogLines lines = log_.lines();
    const size_t stopping = indexOf(lines, "Stopping Morvalin...");
    const size_t natsClosed = indexOf(lines, "Closing NATS connection...");
    ASSERT_LT(natsClosed, lines.size());
    EXPECT_TRUE(countersOnlyGrow(samples, 0));
    const auto runningDuringStop =
        std::count_if(samples.begin(), samples.end(),
                      [&](const Sample& s) { return s.running && s.linesBefore > stopping; });
    EXPECT_GT(runningDuringStop, 0) << "no query was answered while stop() ran";
    const auto early = std::find_if(samples.begin(), samples.end(), [&](const Sample& s) {
        return !s.running && s.linesAfter <= natsClosed;
    });
    EXPECT_TRUE(early == samples.end()) << "isRunning() was false before NATS was closed";
    const auto stopped =
        std::find_if(samples.begin(), samples.end(), [](const Sample& s) { return !s.running; });
    EXPECT_TRUE(std::all_of(stopped, samples.end(), [](const Sample& s) { return !s.running; }))
        << "isRunning() was true again after it had turned false";
}

}  // namespace
