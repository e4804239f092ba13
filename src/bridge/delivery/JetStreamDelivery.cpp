#include "bridge/delivery/JetStreamDelivery.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/delivery/MessageId.h"
#include "bridge/delivery/PubAck.h"
#include "utils/Logger.h"

namespace bridge::delivery {

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace {

// Re-sends of the oldest message that may wait for an answer at once (a server that
// answers nothing: each waits its MaxWait).
constexpr uint8_t kMaxProbesInFlight = 4;
// While publishes are in flight, turn() is due again this soon to take what came back.
constexpr auto kAckPoll = std::chrono::milliseconds(2);
// "NATS/1.0 503": nothing took the publish (no stream leader, or no stream captures it).
constexpr int kNoResponders = 503;

// A FIFO over one array that doubles when full and never shrinks: the sends in flight of
// one stream (bounded by its window and the probes), with no allocation per send.
template <typename T>
class Fifo {
public:
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] size_t size() const noexcept { return size_; }
    T& front() noexcept { return items_[head_]; }
    T& operator[](size_t i) noexcept { return items_[(head_ + i) & (items_.size() - 1)]; }
    void push_back(const T& item) {
        if (size_ == items_.size()) {
            grow();
        }
        items_[(head_ + size_) & (items_.size() - 1)] = item;
        ++size_;
    }
    void pop_front() noexcept {
        head_ = (head_ + 1) & (items_.size() - 1);
        --size_;
    }
    void clear() noexcept {
        head_ = 0;
        size_ = 0;
    }

private:
    void grow() {
        std::vector<T> bigger(items_.empty() ? 64 : items_.size() * 2);  // a power of two
        for (size_t i = 0; i < size_; ++i) {
            bigger[i] = (*this)[i];
        }
        items_ = std::move(bigger);
        head_ = 0;
    }
    std::vector<T> items_;
    size_t head_ = 0;
    size_t size_ = 0;
};

}  // namespace

const char* lostReasonLabel(LostReason reason) noexcept {
    switch (reason) {
        case LostReason::BacklogFull:
            return "backlog full";
        case LostReason::SpoolFull:
            return "spool full";
        case LostReason::SpoolError:
            return "spool error";
        case LostReason::Rejected:
            return "rejected by the server";
        case LostReason::AtStop:
            return "pending at stop";
    }
    return "unknown";
}

uint64_t StreamCounters::lostTotal() const noexcept {
    uint64_t total = 0;
    for (const uint64_t n : lost) {
        total += n;
    }
    return total;
}

struct JetStreamDelivery::Stream {
    enum class Mode { Flowing, Retrying };

    Stream(StreamId streamId, const StreamConfig& c)
        : id(streamId), config(c), backlog(c.backlogBytes) {}

    const StreamId id;
    const StreamConfig config;
    Backlog backlog;
    std::unique_ptr<Spool> spool;
    uint64_t epoch = 0;
    uint32_t counter = 0;

    Mode mode = Mode::Flowing;
    Clock::time_point nextProbe{};
    Clock::time_point failingSince{};
    size_t outstanding = 0;        // sends of this stream in flight
    size_t everSent = 0;           // entries from the head that were sent at least once
    size_t resolvedInBacklog = 0;  // acknowledged or rejected, not yet popped
    uint64_t popped = 0;           // entries popped so far: the head's ordinal
    std::deque<std::pair<uint64_t, uint64_t>> releases;  // (last record's ordinal, segment)

    // Acknowledgements come to this stream's own inbox, "<inbox>.<send number>".
    std::string inbox;
    uint64_t sid = 0;  // its subscription on the connection, 0 for none
    struct Send {
        MessageKey key;
        Clock::time_point deadline;
        bool answered = false;
    };
    std::string reply;  // "<inbox>.", the send number appended by send()
    Fifo<Send> sends;   // in send order; the front's number is firstSend
    uint64_t firstSend = 0;

    uint64_t submitted = 0;
    uint64_t acked = 0;
    uint64_t lost[kLostReasons] = {};
    bool warned[kLostReasons] = {};

    mutable std::mutex snapshotMutex;
    StreamCounters snapshot;
};

JetStreamDelivery::JetStreamDelivery(Connection* connection, DeliveryOptions options,
                                     std::function<void()> wake, std::function<void()> closed)
    : connection_(connection),
      options_(options),
      wake_(std::move(wake)),
      closed_(std::move(closed)) {}

JetStreamDelivery::~JetStreamDelivery() {
    for (auto& p : streams_) {
        if (p) {
            unsubscribe(*p);
        }
    }
}

void JetStreamDelivery::unsubscribe(Stream& s) {
    if (s.sid != 0 && connection_ != nullptr) {
        connection_->unsubscribe(s.sid);  // nothing on a closed connection
    }
    s.sid = 0;
    // Nothing sent so far will be answered to us any more.
    s.firstSend += s.sends.size();
    s.sends.clear();
}

bool JetStreamDelivery::subscribe(Stream& s, std::string& error) {
    s.inbox = inboxPrefix_ + "." + std::to_string(s.id);
    s.reply = s.inbox + ".";
    // The stream's id + 1: unique on the connection, never 0.
    if (connection_ == nullptr || !connection_->subscribe(s.inbox + ".*", s.id + 1ULL)) {
        error = "cannot subscribe to the acknowledgements' inbox: the connection is closed";
        return false;
    }
    s.sid = s.id + 1ULL;
    return true;
}

void JetStreamDelivery::newInboxPrefix() {
    // 128 random bits: no other client's inbox, nor an earlier connection's.
    char first[kMessageIdMax + 1];
    char second[kMessageIdMax + 1];
    const size_t a = formatMessageId(MessageKey{drawEpoch(), 0}, first);
    const size_t b = formatMessageId(MessageKey{drawEpoch(), 0}, second);
    inboxPrefix_ = "_INBOX.";
    inboxPrefix_.append(first, std::min<size_t>(a, 16));
    inboxPrefix_.append(second, std::min<size_t>(b, 16));
}

bool JetStreamDelivery::start(std::string& /*error*/) {
    newInboxPrefix();
    return true;
}

bool JetStreamDelivery::replaceConnection(Connection* connection, std::string& error) {
    for (auto& p : streams_) {
        if (p) {
            unsubscribe(*p);
        }
    }
    connection_ = connection;
    permissionWarned_ = false;
    closedReported_ = false;
    // Nothing sent on the old connection will be answered: every message not yet
    // acknowledged goes again, oldest first, on this one.
    inFlight_ = 0;
    newInboxPrefix();
    bool ok = true;
    for (auto& p : streams_) {
        if (p) {
            p->outstanding = 0;
            p->backlog.clearOutstanding();
            p->backlog.rewindSend();
            // A stream that was holding its messages probes with its oldest at once; the
            // first acknowledgement ends its failure as after an election (one line, the
            // loss warnings armed again), and the rest follows in order.
            p->nextProbe = Clock::now();
            ok = ok && subscribe(*p, error);
        }
    }
    connected_.store(true);
    return ok;
}

JetStreamDelivery::Completion JetStreamDelivery::completionOf(std::string_view data) {
    const PubAck ack = parsePubAck(data);
    Completion c;
    switch (ack.kind) {
        case PubAck::Kind::Stored:
            break;
        case PubAck::Kind::Refused:
            c.failure = Failure::Refused;
            c.errorCode = ack.errorCode != 0 ? ack.errorCode : ack.code;
            c.text = ack.description;
            break;
        case PubAck::Kind::Malformed:
            c.failure = Failure::Malformed;  // neither stored nor refused: sent again
            break;
    }
    return c;
}

// What came back on the connection: each answer goes to its stream by the
// subscription's id, and to its send by the reply subject's number.
class JetStreamDelivery::Answers final : public nats::wire::MessageSink {
public:
    Answers(JetStreamDelivery& d, Clock::time_point now) : d_(d), now_(now) {}

    void onMessage(const nats::wire::ServerOp& m) override {
        if (m.sid == 0 || m.sid > d_.streams_.size() || !d_.streams_[m.sid - 1]) {
            return;  // a stream removed meanwhile
        }
        Stream& s = *d_.streams_[m.sid - 1];
        const std::optional<uint64_t> number = replyNumber(m.subject, s.inbox);
        if (!number) {
            return;
        }
        Completion c;
        if (!m.headers.empty() && nats::wire::headerStatus(m.headers) == kNoResponders) {
            c.failure = Failure::NoResponders;
        } else {
            c = completionOf(m.payload);
        }
        d_.take(s, *number, c, now_);
    }

    void onServerError(std::string_view text) override {
        if (!d_.permissionWarned_) {
            d_.permissionWarned_ = true;
            Logger(LogLevel::ERROR)
                << "NATS server refused a publish on the JetStream connection: " << text
                << " - allow the URL's user to publish to the devices' subjects and to "
                   "subscribe to _INBOX.>; the messages wait and are sent again";
        }
    }

private:
    JetStreamDelivery& d_;
    Clock::time_point now_;
};

// The answer to send number `number` of stream `s`.
void JetStreamDelivery::take(Stream& s, uint64_t number, const Completion& answer,
                             Clock::time_point now) {
    if (number < s.firstSend || number - s.firstSend >= s.sends.size()) {
        return;  // an answer to a send already timed out, or of an earlier connection
    }
    Stream::Send& send = s.sends[static_cast<size_t>(number - s.firstSend)];
    if (send.answered) {
        return;
    }
    send.answered = true;
    Completion c = answer;
    c.key = send.key;
    apply(s, c, now);
}

// Sends not answered by their deadline count as timed out; answered ones leave.
void JetStreamDelivery::expire(Stream& s, Clock::time_point now) {
    while (!s.sends.empty() && (s.sends.front().answered || s.sends.front().deadline <= now)) {
        if (!s.sends.front().answered) {
            Completion c;
            c.key = s.sends.front().key;
            c.failure = Failure::TimedOut;
            apply(s, c, now);
        }
        s.sends.pop_front();
        ++s.firstSend;
    }
}

std::optional<JetStreamDelivery::StreamId> JetStreamDelivery::addStream(const StreamConfig& config,
                                                                        std::string& error) {
    const auto id = static_cast<StreamId>(streams_.size());
    auto stream = std::make_unique<Stream>(id, config);
    stream->epoch = drawEpoch();
    if (!config.spoolDirectory.empty()) {
        stream->spool =
            std::make_unique<Spool>(config.spoolDirectory, config.subject, config.spoolMaxBytes);
        if (!stream->spool->open(error)) {
            return std::nullopt;
        }
        stream->submitted = stream->spool->unloaded();  // carried over from the last run
    }
    if (!subscribe(*stream, error)) {
        return std::nullopt;
    }
    Stream& s = *stream;
    {
        const std::lock_guard lock(streamsMutex_);
        streams_.push_back(std::move(stream));
    }
    loadFromSpool(s);
    publishCounters(s);
    return id;
}

void JetStreamDelivery::lose(Stream& s, LostReason reason, uint64_t count) {
    if (count == 0) {
        return;
    }
    const auto r = static_cast<size_t>(reason);
    s.lost[r] += count;
    if (!s.warned[r]) {
        s.warned[r] = true;
        Logger line(LogLevel::WARNING);
        line << "Device '" << s.config.name << "': messages lost (" << lostReasonLabel(reason)
             << ")";
        if (reason == LostReason::BacklogFull) {
            line << ": " << s.backlog.bound()
                 << " bytes of backlog held while JetStream did not acknowledge; set spool_dir "
                    "to keep more on disk";
        } else if (reason == LostReason::SpoolFull) {
            line << ": the spool holds " << s.spool->bytesOnDisk()
                 << " bytes; raise spool_max_mb to keep more";
        }
        line << "; counted in morvalin_lost_total";
    }
}

void JetStreamDelivery::submit(StreamId id, std::span<const uint8_t> payload) {
    if (id >= streams_.size() || !streams_[id]) {
        return;
    }
    Stream& s = *streams_[id];
    ++s.submitted;
    if (s.counter == UINT32_MAX) {
        s.epoch = drawEpoch();
        s.counter = 0;
    }
    const MessageKey key{s.epoch, s.counter};
    if (s.spool && (s.spool->unloaded() > 0 || !s.backlog.fits(payload.size()))) {
        switch (s.spool->append(key, payload)) {
            case Spool::Append::Ok:
                ++s.counter;
                break;
            case Spool::Append::Full:
                lose(s, LostReason::SpoolFull, 1);
                break;
            case Spool::Append::Failed:
                lose(s, LostReason::SpoolError, 1);
                break;
        }
    } else if (s.backlog.push(key, payload)) {
        ++s.counter;
    } else {
        lose(s, LostReason::BacklogFull, 1);
    }
    // The counters' snapshot is written by the next turn(), which follows every pass.
}

void JetStreamDelivery::publishCounters(Stream& s) {
    const std::lock_guard lock(s.snapshotMutex);
    StreamCounters& c = s.snapshot;
    c.submitted = s.submitted;
    c.acked = s.acked;
    c.pendingMemory = s.backlog.size() - s.resolvedInBacklog;
    c.pendingSpool = s.spool ? s.spool->unloaded() : 0;
    std::copy(std::begin(s.lost), std::end(s.lost), std::begin(c.lost));
    c.failing = s.mode == Stream::Mode::Retrying || !connected_.load();
}

StreamCounters JetStreamDelivery::counters(StreamId id) const {
    const std::lock_guard lock(streamsMutex_);
    if (id >= streams_.size() || !streams_[id]) {
        return {};
    }
    const Stream& s = *streams_[id];
    const std::lock_guard snapshot(s.snapshotMutex);
    return s.snapshot;
}

void JetStreamDelivery::fail(Stream& s, Clock::time_point now, const char* why) {
    if (s.mode == Stream::Mode::Retrying) {
        return;
    }
    s.mode = Stream::Mode::Retrying;
    s.failingSince = now;
    s.nextProbe = now + options_.retryInterval;
    s.backlog.rewindSend();
    // This outage's losses get their line, whatever the drain after the last one logged.
    for (bool& w : s.warned) {
        w = false;
    }
    Logger(LogLevel::WARNING) << "Device '" << s.config.name << "': JetStream did not acknowledge "
                              << s.config.subject << " (" << why
                              << "); holding its messages and re-sending the oldest every "
                              << options_.retryInterval.count() << " ms";
}

// The connection of the moment closed: nothing is sent on it any more, and the owner
// hears it once, before any stream fails on it.
void JetStreamDelivery::reportClosed() {
    connectionLost();
    if (!closedReported_) {
        closedReported_ = true;
        if (closed_) {
            closed_();
        }
    }
}

// A message refused for good: settled as rejected and counted lost; the first of an
// episode (until the stream fails or recovers) is logged with `why`.
void JetStreamDelivery::reject(Stream& s, const Backlog::Entry& e, Backlog::State st,
                               const std::string& why) {
    st.rejected = true;
    ++s.resolvedInBacklog;
    s.backlog.update(e, st);
    if (!s.warned[static_cast<size_t>(LostReason::Rejected)]) {
        Logger(LogLevel::ERROR) << "Device '" << s.config.name << "': " << why;
    }
    lose(s, LostReason::Rejected, 1);
}

void JetStreamDelivery::apply(Stream& s, const Completion& c, Clock::time_point now) {
    if (inFlight_ > 0) {
        --inFlight_;
    }
    if (s.outstanding > 0) {
        --s.outstanding;
    }
    const Backlog::Entry e = s.backlog.find(c.key, s.everSent);
    if (!e.valid) {
        return;  // an answer to an earlier send of a message already settled
    }
    Backlog::State st = e.state;
    if (st.outstanding > 0) {
        --st.outstanding;
    }
    if (st.acked || st.rejected) {
        s.backlog.update(e, st);
        return;
    }
    if (c.failure == Failure::None) {
        st.acked = true;
        ++s.acked;
        ++s.resolvedInBacklog;
        const bool recovered = st.probe && s.mode == Stream::Mode::Retrying;
        s.backlog.update(e, st);
        if (recovered) {
            const auto held =
                s.backlog.size() - s.resolvedInBacklog + (s.spool ? s.spool->unloaded() : 0);
            Logger(LogLevel::INFO)
                << "Device '" << s.config.name << "': JetStream acknowledges again after "
                << std::chrono::duration_cast<std::chrono::milliseconds>(now - s.failingSince)
                       .count()
                << " ms; sending the " << held << " messages held, in order";
            s.mode = Stream::Mode::Flowing;
            s.backlog.rewindSend();
            for (bool& w : s.warned) {
                w = false;
            }
        }
        return;
    }
    if (c.failure == Failure::Refused && c.errorCode != 0 && !transientRefusal(c.errorCode)) {
        reject(s, e, st,
               "the stream rejected a message on " + s.config.subject + ": " + c.text +
                   " (JetStream error " + std::to_string(c.errorCode) + "); counted as lost");
        return;
    }
    s.backlog.update(e, st);
    if (st.outstanding == 0) {
        const char* why = "";
        switch (c.failure) {
            case Failure::TimedOut:
                why = "no acknowledgement within MaxWait";
                break;
            case Failure::NoResponders:
                why = "no responders: no stream leader, or no stream captures the subject";
                break;
            case Failure::Malformed:
                why = "an answer that is not a PubAck";
                break;
            case Failure::Refused:
                why = "refused for now (the cluster between leaders or busy)";
                break;
            case Failure::None:
                break;
        }
        fail(s, now, why);
    }
}

void JetStreamDelivery::settle(Stream& s) {
    while (!s.backlog.empty()) {
        const Backlog::Entry e = s.backlog.front();
        if (!e.state.acked && !e.state.rejected) {
            break;
        }
        s.backlog.popFront();
        ++s.popped;
        --s.resolvedInBacklog;
        if (s.everSent > 0) {
            --s.everSent;
        }
        while (!s.releases.empty() && s.releases.front().first < s.popped) {
            s.spool->released(s.releases.front().second);
            s.releases.pop_front();
        }
    }
    loadFromSpool(s);
    if (s.spool) {
        s.spool->flush();
        lose(s, LostReason::SpoolError, s.spool->takeLost());
    }
}

void JetStreamDelivery::loadFromSpool(Stream& s) {
    if (!s.spool) {
        return;
    }
    while (s.spool->unloaded() > 0 && s.spool->next([&](const Spool::Loaded& l) {
        if (!s.backlog.fits(l.payload.size())) {
            return false;
        }
        const uint64_t ordinal = s.popped + s.backlog.size();
        s.backlog.push(l.key, l.payload, true);
        if (l.lastOfSegment) {
            s.releases.emplace_back(ordinal, l.segment);
        }
        return true;
    })) {
    }
}

JetStreamDelivery::Sent JetStreamDelivery::send(Stream& s, const Backlog::Entry& e, bool probe,
                                                Clock::time_point now) {
    char id[kMessageIdMax + 1];
    const size_t idSize = formatMessageId(e.key, id);
    // A publish with the message ID and a reply subject of our own: the stream answers
    // there (a PubAck), and turn() takes the answers on this thread. The reply
    // "<inbox>.<send number>" is written in place (no allocation per message).
    s.reply.resize(s.inbox.size() + 1);
    char number[24];
    const auto written =
        std::to_chars(number, number + sizeof number, s.firstSend + s.sends.size());
    s.reply.append(number, written.ptr);
    if (nats::wire::hpubWithIdMessageSize(std::string_view(id, idSize), e.payload.size()) >
        connection_->maxPayload()) {
        // The server would close the connection on it, every time: refused for good.
        reject(s, e, e.state,
               "a message of " + std::to_string(e.payload.size()) +
                   " bytes exceeds the NATS server's max_payload (" +
                   std::to_string(connection_->maxPayload()) +
                   " bytes); counted as lost - raise max_payload");
        return Sent::Ok;
    }
    switch (connection_->publishWithId(s.config.subject, s.reply, std::string_view(id, idSize),
                                       e.payload)) {
        case Connection::Queued::Ok:
            break;
        case Connection::Queued::Full:
            return Sent::Busy;  // the socket takes nothing now: the next turn
        case Connection::Queued::Closed:
            reportClosed();  // the owner's line first
            fail(s, now, "the connection closed");
            return Sent::Failed;
    }
    s.sends.push_back({e.key, now + std::chrono::milliseconds(options_.maxWaitMs), false});
    Backlog::State st = e.state;
    if (st.outstanding < UINT8_MAX) {
        ++st.outstanding;
    }
    st.probe = st.probe || probe;
    s.backlog.update(e, st);
    ++s.outstanding;
    ++inFlight_;
    return Sent::Ok;
}

JetStreamDelivery::Clock::time_point JetStreamDelivery::turn(Clock::time_point now) {
    if (connection_ != nullptr && !connection_->closed()) {
        Answers answers(*this, now);
        if (!connection_->poll(now, answers)) {
            connectionLost();
        }
    }
    const bool connected = connected_.load() && connection_ != nullptr && !connection_->closed();
    if (!connected) {
        reportClosed();  // the owner's line first, then each stream's
    }
    for (auto& p : streams_) {
        if (p) {
            expire(*p, now);
        }
    }

    Clock::time_point next = now + std::chrono::seconds(1);
    size_t budget = options_.sendsPerTurn;
    bool busy = false;  // the connection's buffer is full: no more sends this turn
    const size_t n = streams_.size();
    for (size_t k = 0; k < n; ++k) {
        auto& p = streams_[(rotate_ + k) % n];
        if (!p) {
            continue;
        }
        Stream& s = *p;
        settle(s);
        if (!connected) {
            fail(s, now, "the NATS connection closed");  // once: a failing stream stays so
        }
        if (connected && s.mode == Stream::Mode::Retrying) {
            if (now >= s.nextProbe) {
                const Backlog::Entry head = s.backlog.front();
                if (!busy && head.valid && head.state.outstanding < kMaxProbesInFlight &&
                    inFlight_ < static_cast<size_t>(options_.maxPending)) {
                    const Sent r = send(s, head, true, now);
                    if (r == Sent::Ok) {
                        s.everSent = std::max<size_t>(s.everSent, 1);
                    }
                    busy = r == Sent::Busy;
                }
                s.nextProbe = now + options_.retryInterval;
            }
            next = std::min(next, s.nextProbe);
        } else if (connected) {
            while (!busy && budget > 0 && s.backlog.hasUnsent() &&
                   inFlight_ < static_cast<size_t>(options_.maxPending) &&
                   s.outstanding < options_.streamWindow) {
                const Backlog::Entry e = s.backlog.nextUnsent();
                if (!e.state.acked && !e.state.rejected) {
                    const Sent r = send(s, e, false, now);
                    if (r == Sent::Busy) {
                        busy = true;
                        break;
                    }
                    if (r == Sent::Failed) {
                        next = std::min(next, s.nextProbe);
                        break;
                    }
                    --budget;
                }
                s.backlog.markSent();
                s.everSent = std::max(s.everSent, s.backlog.sentCount());
            }
            if (s.mode == Stream::Mode::Flowing && s.backlog.hasUnsent() && budget == 0) {
                next = now;  // more to send: the next turn at once
            }
        }
        publishCounters(s);
    }
    rotate_ = n == 0 ? 0 : (rotate_ + 1) % n;
    if (connection_ != nullptr && !connection_->closed()) {
        connection_->flush();
        if (connection_->buffered() > 0 || busy) {
            next = std::min(next, now + kAckPoll);  // the rest when the socket takes it
        }
    }
    if (inFlight_ > 0) {
        next = std::min(next, now + kAckPoll);
    }
    return next;
}

StopReport JetStreamDelivery::finish(Stream& s) {
    StopReport report;
    report.acked = s.acked;
    std::vector<Spool::Loaded> pending;
    s.backlog.forEach([&](const Backlog::Entry& e) {
        if (!e.state.acked && !e.state.rejected) {
            pending.push_back(Spool::Loaded{e.key, e.payload, 0, false});
        }
    });
    const uint64_t before = s.spool ? s.spool->unloaded() : 0;
    if (!pending.empty() || (s.spool && before > 0)) {
        Logger line(LogLevel::INFO);
        line << "Device '" << s.config.name << "': " << pending.size()
             << " messages pending at stop";
        if (s.spool && s.spool->writeBack(pending)) {
            report.spooled = pending.size();
            line << ", spooled (" << before + pending.size() << " messages in "
                 << s.spool->directory() << ", sent at the next start)";
        } else {
            report.lost = pending.size();
            lose(s, LostReason::AtStop, pending.size());
            line << ", lost" << (s.spool ? " (the spool could not take them)" : " (no spool_dir)");
        }
    }
    {
        const std::lock_guard lock(s.snapshotMutex);
        StreamCounters& c = s.snapshot;
        c.acked = s.acked;
        c.pendingMemory = 0;
        c.pendingSpool = (s.spool ? before : 0) + report.spooled;
        std::copy(std::begin(s.lost), std::end(s.lost), std::begin(c.lost));
    }
    return report;
}

std::vector<StopReport> JetStreamDelivery::stop(Clock::time_point deadline) {
    auto pendingAnywhere = [this] {
        for (const auto& p : streams_) {
            if (p && p->backlog.size() > p->resolvedInBacklog) {
                return true;
            }
        }
        return false;
    };
    // With a spool, what it holds stays there; what is in memory is given until the
    // deadline to be acknowledged.
    for (auto& p : streams_) {
        if (p && p->spool) {
            p->spool->flush();
        }
    }
    while (Clock::now() < deadline) {
        const auto now = Clock::now();
        const auto next = turn(now);
        if (!pendingAnywhere()) {
            break;
        }
        std::this_thread::sleep_for(std::clamp(next - now,
                                               Clock::duration(std::chrono::milliseconds(1)),
                                               Clock::duration(std::chrono::milliseconds(5))));
    }
    std::vector<StopReport> reports;
    for (auto& p : streams_) {
        reports.push_back(p ? finish(*p) : StopReport{});
    }
    return reports;
}

StopReport JetStreamDelivery::removeStream(StreamId id, Clock::time_point deadline) {
    if (id >= streams_.size() || !streams_[id]) {
        return {};
    }
    while (Clock::now() < deadline &&
           streams_[id]->backlog.size() > streams_[id]->resolvedInBacklog) {
        const auto now = Clock::now();
        const auto next = turn(now);
        std::this_thread::sleep_for(std::clamp(next - now,
                                               Clock::duration(std::chrono::milliseconds(1)),
                                               Clock::duration(std::chrono::milliseconds(5))));
    }
    const StopReport report = finish(*streams_[id]);
    unsubscribe(*streams_[id]);
    std::unique_ptr<Stream> gone;
    {
        const std::lock_guard lock(streamsMutex_);
        gone = std::move(streams_[id]);
    }
    return report;
}

}  // namespace bridge::delivery
