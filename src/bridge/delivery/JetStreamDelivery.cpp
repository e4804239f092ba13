#include "bridge/delivery/JetStreamDelivery.h"

#include <algorithm>
#include <deque>
#include <thread>
#include <utility>

#include "bridge/delivery/MessageId.h"
#include "utils/Logger.h"

namespace bridge::delivery {

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace {

// Re-sends of the oldest message that may wait for an answer at once (a server that
// answers nothing: each waits its MaxWait).
constexpr uint8_t kMaxProbesInFlight = 4;

const char* statusText(natsStatus status) {
    const char* text = natsStatus_GetText(status);
    return text != nullptr ? text : "";
}

// JetStream errors that a re-send may cure: the cluster between leaders or busy.
bool transientJsError(int code) {
    return code == JSClusterNotAvailErr || code == JSClusterNotLeaderErr ||
           code == JSClusterIncompleteErr || code == JSRaftGeneralErr ||
           code == JSClusterNotAssignedErr;
}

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

// The client calls the acknowledgement handler on its own thread, possibly while this
// object is being destroyed: the closure is a key into this table, never a pointer that
// could dangle.
struct AckRouter {
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::unordered_map<uint64_t, JetStreamDelivery*>& table() {
        static std::unordered_map<uint64_t, JetStreamDelivery*> t;
        return t;
    }
    static uint64_t add(JetStreamDelivery* d) {
        static uint64_t next = 0;
        const std::lock_guard lock(mutex());
        table().emplace(++next, d);
        return next;
    }
    static void remove(uint64_t key) {
        const std::lock_guard lock(mutex());
        table().erase(key);
    }
};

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

    uint64_t submitted = 0;
    uint64_t acked = 0;
    uint64_t lost[kLostReasons] = {};
    bool warned[kLostReasons] = {};

    mutable std::mutex snapshotMutex;
    StreamCounters snapshot;
};

JetStreamDelivery::JetStreamDelivery(natsConnection* connection, DeliveryOptions options,
                                     std::function<void()> wake)
    : connection_(connection), options_(options), wake_(std::move(wake)) {}

JetStreamDelivery::~JetStreamDelivery() {
    dropContext();
}

void JetStreamDelivery::dropContext() {
    if (router_ != 0) {
        AckRouter::remove(router_);  // answers still on their way go nowhere
        router_ = 0;
    }
    if (js_ != nullptr) {
        natsMsgList pending{};
        // The client makes its table of pending publishes at the first one, and this call
        // dereferences it: only after a publish.
        if (publishedOnContext_ && js_PublishAsyncGetPendingList(&pending, js_) == NATS_OK) {
            natsMsgList_Destroy(&pending);
        }
        jsCtx_Destroy(js_);
        js_ = nullptr;
        publishedOnContext_ = false;
    }
    const std::lock_guard lock(completionsMutex_);
    completions_.clear();
}

bool JetStreamDelivery::start(std::string& error) {
    return makeContext(error);
}

bool JetStreamDelivery::replaceConnection(natsConnection* connection, std::string& error) {
    dropContext();
    connection_ = connection;
    // Nothing sent on the old connection will be answered: every message not yet
    // acknowledged goes again, oldest first, on this one.
    inFlight_ = 0;
    for (auto& p : streams_) {
        if (p) {
            p->outstanding = 0;
            p->backlog.clearOutstanding();
            p->backlog.rewindSend();
            p->mode = Stream::Mode::Flowing;
        }
    }
    connected_.store(true);
    return makeContext(error);
}

bool JetStreamDelivery::makeContext(std::string& error) {
    router_ = AckRouter::add(this);
    jsOptions o;
    jsOptions_Init(&o);
    // The client's own limit stays above ours (turn() never sends past maxPending), so
    // a publish never stalls the publishing thread; 1 ms if it ever did.
    o.PublishAsync.MaxPending = options_.maxPending + 64;
    o.PublishAsync.StallWait = 1;
    o.PublishAsync.AckHandler = &JetStreamDelivery::onAck;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a key, never dereferenced
    o.PublishAsync.AckHandlerClosure = reinterpret_cast<void*>(static_cast<uintptr_t>(router_));
    const natsStatus s = natsConnection_JetStream(&js_, connection_, &o);
    if (s != NATS_OK) {
        error = std::string("cannot create the JetStream context: ") + statusText(s);
        js_ = nullptr;
        return false;
    }
    return true;
}

void JetStreamDelivery::onAck(jsCtx* /*js*/, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae,
                              void* closure) {
    Completion c;
    const char* id = nullptr;
    const bool known = natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr;
    if (known) {
        if (const auto key = parseMessageId(id)) {
            c.key = *key;
        }
    }
    c.ok = pa != nullptr;
    if (pae != nullptr) {
        c.status = pae->Err;
        c.errorCode = static_cast<int>(pae->ErrCode);
        if (c.errorCode != 0 && pae->ErrText != nullptr) {
            c.text = pae->ErrText;
        }
    }
    natsMsg_Destroy(msg);
    const auto key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(closure));
    const std::lock_guard lock(AckRouter::mutex());
    const auto it = AckRouter::table().find(key);
    if (it == AckRouter::table().end()) {
        return;
    }
    JetStreamDelivery& d = *it->second;
    bool first = false;
    {
        const std::lock_guard queued(d.completionsMutex_);
        first = d.completions_.empty();
        d.completions_.push_back(std::move(c));
    }
    if (first && d.wake_) {
        d.wake_();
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
    epochs_[stream->epoch] = id;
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
        epochs_[s.epoch] = id;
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
    publishCounters(s);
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
    Logger(LogLevel::WARNING) << "Device '" << s.config.name << "': JetStream did not acknowledge "
                              << s.config.subject << " (" << why
                              << "); holding its messages and re-sending the oldest every "
                              << options_.retryInterval.count() << " ms";
}

void JetStreamDelivery::apply(const Completion& c, Clock::time_point now) {
    if (inFlight_ > 0) {
        --inFlight_;
    }
    const auto it = epochs_.find(c.key.epoch);
    if (it == epochs_.end() || it->second >= streams_.size() || !streams_[it->second]) {
        return;
    }
    Stream& s = *streams_[it->second];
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
    if (c.ok) {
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
    if (c.errorCode != 0 && !transientJsError(c.errorCode)) {
        st.rejected = true;
        ++s.resolvedInBacklog;
        s.backlog.update(e, st);
        Logger(LogLevel::ERROR) << "Device '" << s.config.name
                                << "': the stream rejected a message on " << s.config.subject
                                << ": " << c.text << " (JetStream error " << c.errorCode
                                << "); counted as lost";
        lose(s, LostReason::Rejected, 1);
        return;
    }
    s.backlog.update(e, st);
    if (st.outstanding == 0) {
        fail(s, now,
             c.status == NATS_TIMEOUT
                 ? "no acknowledgement within MaxWait"
                 : (c.status == NATS_NO_RESPONDERS ? "no responders: no stream leader, or no "
                                                     "stream captures the subject"
                                                   : statusText(c.status)));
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
        epochs_.try_emplace(l.key.epoch, s.id);
        if (l.lastOfSegment) {
            s.releases.emplace_back(ordinal, l.segment);
        }
        return true;
    })) {
    }
}

bool JetStreamDelivery::send(Stream& s, const Backlog::Entry& e, bool probe) {
    char id[kMessageIdMax + 1];
    formatMessageId(e.key, id);
    jsPubOptions o;
    jsPubOptions_Init(&o);
    o.MsgId = id;
    o.MaxWait = options_.maxWaitMs;
    const natsStatus status = js_PublishAsync(js_, s.config.subject.c_str(), e.payload.data(),
                                              static_cast<int>(e.payload.size()), &o);
    if (status != NATS_OK) {
        fail(s, Clock::now(), statusText(status));
        return false;
    }
    publishedOnContext_ = true;
    Backlog::State st = e.state;
    if (st.outstanding < UINT8_MAX) {
        ++st.outstanding;
    }
    st.probe = st.probe || probe;
    s.backlog.update(e, st);
    ++s.outstanding;
    ++inFlight_;
    return true;
}

JetStreamDelivery::Clock::time_point JetStreamDelivery::turn(Clock::time_point now) {
    {
        const std::lock_guard lock(completionsMutex_);
        applying_.swap(completions_);
    }
    for (const Completion& c : applying_) {
        apply(c, now);
    }
    applying_.clear();

    Clock::time_point next = now + std::chrono::seconds(1);
    size_t budget = options_.sendsPerTurn;
    const bool connected = connected_.load() && js_ != nullptr;
    const size_t n = streams_.size();
    for (size_t k = 0; k < n; ++k) {
        auto& p = streams_[(rotate_ + k) % n];
        if (!p) {
            continue;
        }
        Stream& s = *p;
        settle(s);
        if (connected && s.mode == Stream::Mode::Retrying) {
            if (now >= s.nextProbe) {
                const Backlog::Entry head = s.backlog.front();
                if (head.valid && head.state.outstanding < kMaxProbesInFlight &&
                    inFlight_ < static_cast<size_t>(options_.maxPending)) {
                    if (send(s, head, true)) {
                        s.everSent = std::max<size_t>(s.everSent, 1);
                    }
                }
                s.nextProbe = now + options_.retryInterval;
            }
            next = std::min(next, s.nextProbe);
        } else if (connected) {
            while (budget > 0 && s.backlog.hasUnsent() &&
                   inFlight_ < static_cast<size_t>(options_.maxPending) &&
                   s.outstanding < options_.streamWindow) {
                const Backlog::Entry e = s.backlog.nextUnsent();
                if (!e.state.acked && !e.state.rejected) {
                    if (!send(s, e, false)) {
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
    std::unique_ptr<Stream> gone;
    {
        const std::lock_guard lock(streamsMutex_);
        gone = std::move(streams_[id]);
    }
    std::erase_if(epochs_, [id](const auto& kv) { return kv.second == id; });
    return report;
}

}  // namespace bridge::delivery
