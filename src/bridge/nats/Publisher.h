// The NATS side of the bridge: one connection to one server and one publishing thread
// that takes messages from any number of producing threads (through a hand-off ring
// each) and delivers them on any number of streams (a subject and its counters each).
//
// A message counts as published once the server has confirmed it: a PING sent after it
// on the same connection was answered (roundTrip in Connection.h). Until then it is
// pending; if it cannot be delivered it is counted as lost with its reason
// (StreamCounters.h). No producer ever waits for the client or takes a lock it holds.
//
//   auto publisher = Publisher::connect({url});            // null if the server is not there
//   auto stream = publisher->addStream("plc.line1", "binary", counters);
//   Producer& producer = publisher->addProducer(ringBytes);  // one per producing thread
//   publisher->run();
//   producer.offer(stream, maxBytes, dataBytes, [&](std::span<uint8_t> out) { ...; return n; });
//   ...                                                      // producers stopped
//   publisher->stop();                                       // bounded drain, then close
//
// Streams and producers can be added (and streams removed) while the thread runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridge/nats/Connection.h"
#include "bridge/nats/HandOff.h"
#include "bridge/nats/StreamCounters.h"

namespace bridge::nats {

// What a producer names a stream by. `counters` is owned by the caller (it outlives the
// publisher: counts go on across publishers, e.g. across a bridge's restarts).
struct StreamHandle {
    uint32_t slot = 0;
    StreamCounters* counters = nullptr;
};

// The producing end of one hand-off ring. Used by one thread at a time.
class Producer {
public:
    Producer(size_t ringBytes, Waker& waker) : ring_(ringBytes), waker_(waker) {}

    // Builds one message in place and hands it to the publishing thread. `build` gets room
    // for `maxBytes` and returns how many it wrote; `dataBytes` is what the debug line
    // names. Never blocks; false when the ring is full (counted: hand-off full).
    template <typename Build>
    bool offer(const StreamHandle& stream, size_t maxBytes, uint32_t dataBytes, Build&& build) {
        const std::optional<std::span<uint8_t>> room = ring_.reserve(maxBytes);
        if (!room) {
            stream.counters->countHandOffFull();
            return false;
        }
        const size_t written = build(*room);
        stream.counters->countOffered();
        ring_.commit(stream.slot, dataBytes, written);
        waker_.notify();
        return true;
    }

    size_t capacity() const noexcept { return ring_.capacity(); }
    HandOffRing& ring() noexcept { return ring_; }

private:
    HandOffRing ring_;
    Waker& waker_;
};

// How one stream's messages reach the server: core publishing (the default), or
// acknowledged publishing into JetStream (JetStreamSide.h; the publisher must have been
// made with PublisherSettings::jetStream), where a message counts as published once the
// stream has acknowledged it.
struct StreamDelivery {
    bool jetStream = false;
    std::string name;  // the log's "Device '<name>'"; also names its spool directory
    // Unacknowledged messages kept in memory; past it they go to the spool, or are lost.
    size_t backlogBytes = size_t{1} << 20;
    std::string spoolDir;        // the directory of every stream's spool; empty: no spool
    uint64_t spoolMaxBytes = 0;  // 0: no bound
    // For the duplicate-window check: the stream's rate and largest message (0: unchecked).
    double messagesPerSecond = 0;
    size_t messageBytes = 0;
};

class JetStreamSide;

struct PublisherSettings {
    std::string url;
    // stop() waits at most this long for the server to confirm what the client holds...
    std::chrono::milliseconds stopWait{3000};
    // ...and gives up sooner when the connection is down for this long meanwhile.
    std::chrono::milliseconds stopWaitDisconnected{500};
    // Also a connection for acknowledged delivery (streams with StreamDelivery::jetStream).
    bool jetStream = false;
    // Messages written to the socket as they are handed to the client (Connection::open):
    // for a publisher of one slow stream (a bridge at an RPI of 500 us or more), where the
    // client's flusher would wake twice for every message.
    bool sendAsap = false;
    // While messages come slowly the publishing thread may gather them for up to this long
    // between passes (fewer wake-ups, later delivery; PublisherInternal.h). The default,
    // 1 ms, is the shortest pause: no gathering beyond it.
    std::chrono::milliseconds longestPassPause{1};
};

class Publisher final : private ConnectionListener {
public:
    // Connects to the server, with the connection lines of a start (Connection::open).
    // Null when it could not.
    static std::unique_ptr<Publisher> connect(PublisherSettings settings);

    // stop() if it has not been called.
    ~Publisher() override;
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;
    Publisher(Publisher&&) = delete;
    Publisher& operator=(Publisher&&) = delete;

    // The server's max_payload, as it announced it when we connected.
    int64_t serverMaxPayload() const noexcept;

    // Any thread, before or while the publishing thread runs. `format` names the payload in
    // the debug line ("binary", "JSON"). A JetStream stream is checked against the server
    // first: std::invalid_argument (the line to log in what()) when no stream captures its
    // subject, std::runtime_error when its spool cannot be used.
    StreamHandle addStream(std::string subject, std::string format,
                           std::shared_ptr<StreamCounters> counters,
                           const StreamDelivery& delivery = {});
    // The caller offers nothing more on it; what it offered is still delivered.
    void removeStream(const StreamHandle& stream);
    // A ring of about `ringBytes` (see HandOffRing) for one producing thread. The reference
    // lives as long as the publisher.
    Producer& addProducer(size_t ringBytes);

    // Starts the publishing thread.
    void run();
    // The producers must have stopped offering. Delivers what is still handed off, waits
    // (bounded by the settings) for the server to confirm it, closes the connection and
    // counts whatever was not confirmed as lost. Idempotent.
    void stop();

private:
    struct Stream;
    struct Settlement;
    using Clock = std::chrono::steady_clock;

    explicit Publisher(PublisherSettings settings);

    // ConnectionListener: the client's callback thread.
    void onAsyncError(natsStatus status, std::string_view text) override;
    void onDisconnected() override;
    void onReconnected() override;
    void onClosed(std::string_view lastError) override;

    // The publishing thread (Publisher.cpp).
    void threadMain();
    void refreshTables();
    Stream* streamAt(uint32_t slot);
    // Takes records from the rings: at most kRecordsPerPass from each, or, while
    // stopping, everything until `until`.
    size_t drainRings(std::optional<Clock::time_point> until);
    bool ringsEmpty() const;
    void waitForWork(size_t moved, bool stopping, Clock::time_point now);
    void releaseRemovedStreams();
    void replaceClosedConnection(Clock::time_point now, bool stopping);
    bool stopFinished(Clock::time_point now);
    void finishStop();

    // Delivery to the server and its confirmation (Delivery.cpp). This is where another
    // way of delivering a stream (acknowledged publishing) takes over from core publishing.
    // False: the client refused it with an I/O error (its socket was just cut); it stays
    // in the ring and is handed over again at the next pass (ioRetryUntil_).
    bool handToClient(Stream& stream, const Record& record);
    struct LinkSample {
        natsConnStatus status;
        uint64_t reconnects;
    };
    LinkSample sampleLink() const;
    void observe(const LinkSample& sample);
    void breakAll();
    void connectionClosed(Clock::time_point now);
    void countLeftInRings();
    // Confirmation: one PING at a time, sent and waited for on a thread of its own, so
    // that handing messages over goes on while the PING waits behind them (on a slow
    // link for longer than any fixed wait would allow).
    void askConfirmation(Clock::time_point now, bool stopping);
    void collectConfirmation(bool observeAfter);
    void retireConfirmation(bool cutShort);
    void confirmerMain();
    void commitSettled(Clock::time_point now, bool everything);
    void moveBatch(bool toSent);
    void track(Stream& stream);

    const PublisherSettings settings_;
    const std::string logUrl_;  // credentials masked

    // Streams: the table is shared (added and removed under the mutex); the publishing
    // thread works on its own copy of the pointers, refreshed when the version moves.
    mutable std::mutex tablesMutex_;
    std::vector<std::unique_ptr<Stream>> streams_;
    std::vector<uint32_t> freeSlots_;
    std::unordered_multimap<std::string, Stream*> bySubject_;
    std::vector<std::unique_ptr<Producer>> producers_;
    std::atomic<uint64_t> tablesVersion_{0};

    Waker waker_;
    std::unique_ptr<JetStreamSide> jetStream_;  // with settings_.jetStream; uses waker_
    std::thread thread_;
    std::atomic<bool> stopRequested_{false};
    bool stopped_ = false;  // the owner's

    // Set by the client's callback thread.
    std::atomic<bool> closedByClient_{false};
    std::atomic<bool> authReported_{false};
    std::atomic<bool> disconnectReported_{false};

    // --- the publishing thread's own
    uint64_t seenVersion_ = ~uint64_t{0};
    std::vector<Stream*> localStreams_;
    std::vector<Producer*> localProducers_;
    std::unique_ptr<Connection> connection_;
    enum class Link { Connected, Buffering } link_ = Link::Connected;
    uint64_t reconnectsSeen_ = 0;
    std::vector<Stream*> active_;  // streams with unconfirmed or settling messages
    std::vector<Stream*> batched_;
    uint64_t sentTotal_ = 0;      // accepted on the live connection, not yet confirmed
    uint64_t bufferedTotal_ = 0;  // accepted into the reconnect buffer
    std::deque<Settlement> settling_;
    Clock::time_point nextFlush_{};
    // Set at an I/O-error refusal: until then such a message is handed over again.
    std::optional<Clock::time_point> ioRetryUntil_;
    std::chrono::nanoseconds passPause_{std::chrono::milliseconds(1)};  // nextPassPause
    uint64_t generation_ = 0;  // moves at every break: older confirmations do not count

    // The confirming thread and its one request; the fields under confirmMutex_.
    std::thread confirmer_;
    std::mutex confirmMutex_;
    std::condition_variable confirmCv_;
    natsConnection* confirmConnection_ = nullptr;
    int64_t confirmTimeoutMs_ = 0;
    bool confirmAsked_ = false;
    bool confirmerQuit_ = false;
    natsStatus confirmStatus_ = NATS_OK;
    Clock::time_point confirmDoneAt_{};
    std::atomic<bool> confirmReady_{false};
    // The publishing thread's view of the request.
    bool confirmInFlight_ = false;
    std::vector<std::pair<Stream*, uint64_t>> confirmFor_;
    uint64_t confirmReconnects_ = 0;
    uint64_t confirmGeneration_ = 0;
    Clock::time_point nextReplacement_{};
    unsigned replacementAttempts_ = 0;
    Clock::time_point stopStarted_{};
    Clock::time_point jetStreamDue_{};
    Clock::time_point downSince_{};
    bool stopping_ = false;
    bool stopGivenUp_ = false;  // stop() waits for no more confirmations
};

}  // namespace bridge::nats
