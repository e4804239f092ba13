// Acknowledged delivery into JetStream for many streams (devices) on one NATS
// connection: every message is published under a message ID (MessageId.h), with a
// reply subject in the stream's own inbox where JetStream answers with its PubAck, and
// counts as delivered only when the stream acknowledged it.
//
// Per stream, messages wait in an ordered backlog (Backlog.h) and, past its memory
// bound, in a spool on disk (Spool.h). While acknowledgements come, the backlog flows:
// messages are sent in order, up to a window per stream and MaxPending on the
// connection. When a message fails (time-out, no responders during an election, the
// connection down), the stream holds everything behind it and re-sends only its oldest
// message, every retry interval, until that one is acknowledged; then it re-sends what
// it holds, in order, with the same IDs (the stream drops what it already has). So the
// stream stores each message once and in order, and what was lost is counted with its
// reason. The answers are taken by turn() on the owner's thread, from a connection of
// our own protocol writer and reader (nats/wire): no thread, no message object and no
// header table between a publish and its answer. A send not answered within maxWaitMs
// counts as timed out.
//
// The connection never reconnects by itself: a message lost in the old socket must not
// be stored after what follows it. The owner makes a new connection when the old one
// closes and hands it over with replaceConnection(): what the old one held is gone with
// it, and everything not acknowledged is sent again, in order.
//
// Threads: submit(), turn(), replaceConnection() and stop() belong to one thread (the
// publishing thread); counters() and connectionLost() may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bridge/delivery/Backlog.h"
#include "bridge/delivery/Spool.h"
#include "bridge/nats/wire/WireConnection.h"

namespace bridge::delivery {

enum class LostReason : uint8_t {
    BacklogFull,  // memory bound reached and no spool
    SpoolFull,    // spool_max_mb reached
    SpoolError,   // the spool could not write or read back
    Rejected,     // the stream refused it for good (a JetStream error)
    AtStop,       // still pending when the bounded stop ended, and no spool
};
constexpr size_t kLostReasons = 5;
// The `reason` label: "backlog full", "spool full", "spool error", "rejected by the
// server", "pending at stop".
const char* lostReasonLabel(LostReason reason) noexcept;

struct DeliveryOptions {
    // Ack deadline of each publish. A message not acknowledged by then is re-sent
    // (same ID). Keep MaxPending / the stream's storing rate well below it.
    int64_t maxWaitMs = 2000;
    // Publishes in flight on the connection (js MaxPending).
    int maxPending = 32768;
    // Publishes in flight per stream.
    size_t streamWindow = 1024;
    // New sends per turn, all streams together: a big backlog drains in slices so that
    // new messages of other streams are not held back.
    size_t sendsPerTurn = 1024;
    std::chrono::milliseconds retryInterval{100};
};

struct StreamConfig {
    std::string name;     // for the log ("Device 'press-1'")
    std::string subject;  // where its messages go
    size_t backlogBytes = size_t{1024} * 1024;
    std::string spoolDirectory;  // this stream's own; empty: no spool
    uint64_t spoolMaxBytes = 0;
};

struct StreamCounters {
    uint64_t submitted = 0;      // messages handed to submit()
    uint64_t acked = 0;          // the stream has them (duplicates included: stored once)
    uint64_t pendingMemory = 0;  // in the backlog, not yet acknowledged
    uint64_t pendingSpool = 0;   // in the spool, not yet loaded back
    uint64_t lost[kLostReasons] = {};
    uint64_t lostTotal() const noexcept;
    bool failing = false;  // holding its messages: no acknowledgements, or disconnected
};

struct StopReport {
    uint64_t acked = 0;
    uint64_t spooled = 0;  // pending at stop, now in the spool (sent at the next start)
    uint64_t lost = 0;     // pending at stop, lost (no spool, or the spool failed)
};

class JetStreamDelivery {
public:
    using StreamId = uint32_t;
    using Clock = std::chrono::steady_clock;

    using Connection = nats::wire::WireConnection;

    // `wake`: kept for the owner's use (the answers are polled by turn(), which is due
    // every few milliseconds while any are outstanding). `closed`: called by turn() once
    // per connection when it finds that connection closed, before any stream fails on
    // it, so that the owner's line saying why comes before the streams' lines. The
    // connection must outlive this object (or be replaced first).
    JetStreamDelivery(Connection* connection, DeliveryOptions options, std::function<void()> wake,
                      std::function<void()> closed = {});
    ~JetStreamDelivery();
    JetStreamDelivery(const JetStreamDelivery&) = delete;
    JetStreamDelivery& operator=(const JetStreamDelivery&) = delete;
    JetStreamDelivery(JetStreamDelivery&&) = delete;
    JetStreamDelivery& operator=(JetStreamDelivery&&) = delete;

    // Makes the acknowledgements' inbox. False with `error` set.
    bool start(std::string& error);

    // A new stream; with a spool, what an earlier run left in it is sent first.
    std::optional<StreamId> addStream(const StreamConfig& config, std::string& error);
    // Stops one stream as stop() does for all, within `deadline`.
    StopReport removeStream(StreamId id, Clock::time_point deadline);

    void submit(StreamId id, std::span<const uint8_t> payload);
    // Applies acknowledgements, re-sends, sends; returns when the next turn is due.
    Clock::time_point turn(Clock::time_point now);

    // The connection broke (any thread): nothing is sent until replaceConnection().
    void connectionLost() noexcept { connected_.store(false); }
    // A new connection instead of the closed one (the old one may be destroyed after
    // this returns). False with `error` set if the acknowledgements' inbox cannot be
    // subscribed on it.
    bool replaceConnection(Connection* connection, std::string& error);

    StreamCounters counters(StreamId id) const;

    // Sends what it can until `deadline`, then spools (or counts lost) what is left;
    // one log line per stream that had anything pending.
    std::vector<StopReport> stop(Clock::time_point deadline);

private:
    enum class Failure : uint8_t { None, TimedOut, NoResponders, Malformed, Refused };
    struct Completion {
        MessageKey key;
        Failure failure = Failure::None;
        int errorCode = 0;  // the JetStream error code, 0 for none
        std::string text;   // the server's error text, for a rejection
    };
    struct Stream;
    class Answers;
    static Completion completionOf(std::string_view data);  // a PubAck (PubAck.h)
    void take(Stream& s, uint64_t number, const Completion& c, Clock::time_point now);
    void expire(Stream& s, Clock::time_point now);
    bool subscribe(Stream& s, std::string& error);
    void unsubscribe(Stream& s);
    void newInboxPrefix();

    void apply(Stream& s, const Completion& c, Clock::time_point now);
    void settle(Stream& s);
    void loadFromSpool(Stream& s);
    enum class Sent : uint8_t { Ok, Busy, Failed };
    Sent send(Stream& s, const Backlog::Entry& e, bool probe, Clock::time_point now);
    void fail(Stream& s, Clock::time_point now, const char* why);
    void reportClosed();
    void reject(Stream& s, const Backlog::Entry& e, Backlog::State st, const std::string& why);
    void publishCounters(Stream& s);
    void lose(Stream& s, LostReason reason, uint64_t count);
    StopReport finish(Stream& s);

    Connection* connection_;
    const DeliveryOptions options_;
    const std::function<void()> wake_;
    const std::function<void()> closed_;
    bool closedReported_ = false;  // closed_ called for the connection of the moment
    std::string inboxPrefix_;      // a new one for each connection

    std::vector<std::unique_ptr<Stream>> streams_;  // by id; null once removed
    mutable std::mutex streamsMutex_;               // guards streams_'s shape for readers
    size_t inFlight_ = 0;
    size_t rotate_ = 0;
    std::atomic<bool> connected_{true};
    bool permissionWarned_ = false;  // for the connection of the moment
};

}  // namespace bridge::delivery
