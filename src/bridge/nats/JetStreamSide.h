// The publisher's acknowledged delivery: the streams that go to JetStream
// (StreamDelivery::jetStream) are published by src/bridge/delivery's JetStreamDelivery
// on a connection of their own, and count as published only once the stream has
// acknowledged them.
//
// Why a second connection: that delivery needs a connection the client never
// reconnects by itself (after a reconnection the client first writes what it held from
// the old socket, which would store those messages ahead of older ones lost with it).
// When it closes, a new one is made on a thread of its own (a connect can take up to its
// 5 s time-out, which the publishing thread must not wait for) and handed over; the
// delivery then sends everything not acknowledged again, in order, with the same IDs.
// That connection is our own protocol writer and reader (wire/WireConnection.h), driven
// by the publishing thread; the start checks use the client's.
//
// Threads: addStream() from any thread; submit(), turn(), release() and stop() on the
// publishing thread; the connector thread makes connections.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bridge/delivery/JetStreamDelivery.h"
#include "bridge/nats/Connection.h"
#include "bridge/nats/StreamCounters.h"
#include "bridge/nats/wire/WireConnection.h"

namespace bridge::nats {

class Waker;
struct StreamDelivery;

class JetStreamSide final {
public:
    using Clock = std::chrono::steady_clock;

    // Connects (the URL as for core publishing). Null with `error` set when it could not.
    static std::unique_ptr<JetStreamSide> open(const std::string& url, Waker& waker,
                                               std::string& error);
    ~JetStreamSide();
    JetStreamSide(const JetStreamSide&) = delete;
    JetStreamSide& operator=(const JetStreamSide&) = delete;
    JetStreamSide(JetStreamSide&&) = delete;
    JetStreamSide& operator=(JetStreamSide&&) = delete;

    // Checks that a stream of the server captures `subject` (std::invalid_argument with
    // the line to log when none does) and that its duplicate window outlasts what the
    // backlog and spool can hold (a warning when not), then opens the stream's spool.
    // Returns the id that submit() takes; `carriedOver` is what the spool held from an
    // earlier run (sent first). Throws std::runtime_error when the spool is unusable.
    uint32_t addStream(const std::string& subject, const StreamDelivery& delivery,
                       std::shared_ptr<StreamCounters> counters, uint64_t& carriedOver);

    // --- the publishing thread
    void submit(uint32_t id, std::span<const uint8_t> payload);
    // Acknowledgements, re-sends, sends; a new connection when one is ready. Returns when
    // the next turn is due.
    Clock::time_point turn(Clock::time_point now);
    // The stream is being removed: true (and it is gone) once its backlog is acknowledged,
    // or `grace` after the first call; what is left then is spooled or counted lost.
    bool release(uint32_t id, Clock::time_point now, std::chrono::milliseconds grace);
    // Bounded: sends what it can until `deadline` (or `disconnectedWait` while the
    // connection is down), then spools or counts lost what is left, one line per stream.
    void stop(Clock::time_point deadline, std::chrono::milliseconds disconnectedWait);

private:
    struct Entry {
        delivery::JetStreamDelivery::StreamId id = 0;
        std::shared_ptr<StreamCounters> counters;
        uint64_t acked = 0;  // what was counted as published so far
        uint64_t lost[delivery::kLostReasons] = {};
        bool removing = false;
        Clock::time_point removeStarted{};
    };

    // The checks' connection reports nothing: the delivery's connection does.
    struct Quiet final : ConnectionListener {
        void onAsyncError(natsStatus /*status*/, std::string_view /*text*/) override {}
        void onDisconnected() override {}
        void onReconnected() override {}
        void onClosed(std::string_view /*lastError*/) override {}
    };

    JetStreamSide(std::string url, wire::ServerUrl server, Waker& waker);
    void checkCapture(const std::string& subject, const StreamDelivery& delivery);
    static wire::WireConnection::Options connectionOptions();

    void connectorMain();
    void noticeClosed();
    void takeNewConnection();
    void count(Entry& entry);
    void rememberDiscoveredServers();

    const std::string url_;
    const wire::ServerUrl server_;  // the URL's
    const std::string logUrl_;
    Waker& waker_;

    // For the start checks (any thread): a connection the client reconnects.
    Quiet quiet_;
    std::unique_ptr<Connection> checks_;
    jsCtx* checksJs_ = nullptr;
    // Held by the publishing thread while it uses the delivery, and by addStream().
    std::mutex mutex_;
    std::unique_ptr<wire::WireConnection> connection_;
    std::unique_ptr<delivery::JetStreamDelivery> delivery_;
    std::unordered_map<uint32_t, Entry> entries_;
    Clock::time_point nextDiscovery_{};

    // The connector thread: makes a new connection when the current one has closed.
    std::mutex connectorMutex_;
    std::condition_variable connectorWake_;
    bool connectorStop_ = false;
    bool needConnection_ = false;
    std::unique_ptr<wire::WireConnection> ready_;  // made, not yet handed to the delivery
    std::vector<wire::ServerUrl> discovered_;      // the servers the cluster announced
    bool failureReported_ = false;                 // a connect failed in this outage
    std::thread connector_;
    std::atomic<bool> readyFlag_{false};
    bool lostReported_ = false;  // the current connection's close noticed and logged
    bool stopping_ = false;      // in stop(): a close is not announced (publishing thread)
};

}  // namespace bridge::nats
