// The publishing thread: takes records from the hand-off rings, hands them to the client
// (Delivery.cpp), keeps the streams and producers, replaces a connection the client has
// closed for good, and runs the bounded drain of stop().
#include "bridge/nats/Publisher.h"

#include <pthread.h>

#include <algorithm>
#include <stdexcept>

#include "bridge/UrlMask.h"
#include "bridge/nats/JetStreamSide.h"
#include "bridge/nats/PublisherInternal.h"
#include "utils/Logger.h"

namespace bridge::nats {

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

std::unique_ptr<Publisher> Publisher::connect(PublisherSettings settings) {
    std::unique_ptr<Publisher> publisher(new Publisher(std::move(settings)));
    publisher->connection_ = Connection::open(publisher->settings_.url, *publisher, true, nullptr,
                                              publisher->settings_.sendAsap);
    if (!publisher->connection_) {
        return nullptr;
    }
    if (publisher->settings_.jetStream) {
        std::string error;
        publisher->jetStream_ =
            JetStreamSide::open(publisher->settings_.url, publisher->waker_, error);
        if (!publisher->jetStream_) {
            Logger(LogLevel::ERROR) << "Error connecting to NATS for JetStream: " << error;
            return nullptr;
        }
    }
    publisher->stopped_ = false;
    return publisher;
}

Publisher::Publisher(PublisherSettings settings)
    : settings_(std::move(settings)), logUrl_(maskUrlCredentials(settings_.url)) {
    stopped_ = true;  // until connected: nothing to stop
}

Publisher::~Publisher() {
    stop();
}

int64_t Publisher::serverMaxPayload() const noexcept {
    return connection_ ? connection_->maxPayload() : 0;
}

StreamHandle Publisher::addStream(std::string subject, std::string format,
                                  std::shared_ptr<StreamCounters> counters,
                                  const StreamDelivery& delivery) {
    std::optional<uint32_t> jetStream;
    uint64_t carriedOver = 0;
    if (delivery.jetStream) {
        if (!jetStream_) {
            throw std::logic_error("a JetStream stream on a publisher made without jetStream");
        }
        // Outside the tables' lock: this asks the server and reads the spool.
        jetStream = jetStream_->addStream(subject, delivery, counters, carriedOver);
        counters->countCarriedOver(carriedOver);
    }
    const std::lock_guard<std::mutex> lock(tablesMutex_);
    uint32_t slot = 0;
    if (!freeSlots_.empty()) {
        slot = freeSlots_.back();
        freeSlots_.pop_back();
    } else {
        slot = static_cast<uint32_t>(streams_.size());
        streams_.emplace_back();
    }
    auto stream =
        std::make_unique<Stream>(slot, std::move(subject), std::move(format), std::move(counters));
    stream->jetStream = jetStream;
    stream->processed = carriedOver;  // so that its removal waits for no records of them
    StreamHandle handle{slot, stream->counters.get()};
    bySubject_.emplace(stream->subject, stream.get());
    streams_[slot] = std::move(stream);
    tablesVersion_.fetch_add(1, std::memory_order_release);
    return handle;
}

void Publisher::removeStream(const StreamHandle& stream) {
    {
        const std::lock_guard<std::mutex> lock(tablesMutex_);
        if (stream.slot < streams_.size() && streams_[stream.slot]) {
            streams_[stream.slot]->removing = true;
        }
        tablesVersion_.fetch_add(1, std::memory_order_release);
    }
    waker_.wakeNow();
}

Producer& Publisher::addProducer(size_t ringBytes) {
    const std::lock_guard<std::mutex> lock(tablesMutex_);
    producers_.push_back(std::make_unique<Producer>(ringBytes, waker_));
    tablesVersion_.fetch_add(1, std::memory_order_release);
    waker_.wakeNow();
    return *producers_.back();
}

void Publisher::run() {
    if (!thread_.joinable() && !stopped_) {
        thread_ = std::thread(&Publisher::threadMain, this);
    }
}

void Publisher::stop() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    stopRequested_.store(true, std::memory_order_release);
    waker_.wakeNow();
    if (thread_.joinable()) {
        thread_.join();
    } else {
        finishStop();  // never ran: nothing was handed off
    }
}

void Publisher::refreshTables() {
    const uint64_t version = tablesVersion_.load(std::memory_order_acquire);
    if (version == seenVersion_) {
        return;
    }
    const std::lock_guard<std::mutex> lock(tablesMutex_);
    seenVersion_ = tablesVersion_.load(std::memory_order_relaxed);
    localStreams_.resize(streams_.size());
    for (size_t i = 0; i < streams_.size(); ++i) {
        localStreams_[i] = streams_[i].get();
    }
    localProducers_.resize(producers_.size());
    for (size_t i = 0; i < producers_.size(); ++i) {
        localProducers_[i] = producers_[i].get();
    }
}

Publisher::Stream* Publisher::streamAt(uint32_t slot) {
    if (slot >= localStreams_.size() || localStreams_[slot] == nullptr) {
        refreshTables();  // added after our last look
    }
    return slot < localStreams_.size() ? localStreams_[slot] : nullptr;
}

size_t Publisher::drainRings(std::optional<Clock::time_point> until) {
    size_t moved = 0;
    const Clock::time_point passEnd = Clock::now() + kPassBudget;
    // By index: a record of a stream added meanwhile refreshes the tables, which can
    // reallocate the list of producers.
    for (size_t p = 0; p < localProducers_.size(); ++p) {
        HandOffRing& ring = localProducers_[p]->ring();
        for (size_t n = 0; until || n < kRecordsPerPass; ++n) {
            if (n % 16 == 0) {
                const Clock::time_point now = Clock::now();
                if (now >= passEnd || (until && now >= *until)) {
                    return moved;
                }
            }
            const std::optional<Record> record = ring.front();
            if (!record) {
                break;
            }
            Stream* stream = streamAt(record->stream);
            if (stream != nullptr) {
                if (!handToClient(*stream, *record)) {
                    break;  // refused for an I/O error: again at the next pass, in order
                }
                ++stream->processed;
            }
            ring.pop();
            ++moved;
        }
    }
    return moved;
}

// stop() gave up: what is still in the rings never reached the client.
void Publisher::countLeftInRings() {
    refreshTables();
    for (Producer* producer : localProducers_) {
        HandOffRing& ring = producer->ring();
        while (const std::optional<Record> record = ring.front()) {
            if (Stream* stream = streamAt(record->stream); stream != nullptr) {
                ++stream->processed;
                stream->counters->countLost(Loss::UnhandedAtStop, 1);
            }
            ring.pop();
        }
    }
}

bool Publisher::ringsEmpty() const {
    return std::all_of(localProducers_.begin(), localProducers_.end(),
                       [](Producer* p) { return p->ring().bytesWaiting() == 0; });
}

void Publisher::releaseRemovedStreams() {
    const std::lock_guard<std::mutex> lock(tablesMutex_);
    bool released = false;
    for (std::unique_ptr<Stream>& stream : streams_) {
        if (stream && stream->removing && !stream->active && stream->idle() &&
            stream->processed == stream->counters->offered() &&
            (!stream->jetStream ||
             jetStream_->release(*stream->jetStream, Clock::now(), settings_.stopWait))) {
            const auto range = bySubject_.equal_range(stream->subject);
            for (auto it = range.first; it != range.second; ++it) {
                if (it->second == stream.get()) {
                    bySubject_.erase(it);
                    break;
                }
            }
            freeSlots_.push_back(stream->slot);
            if (stream->slot < localStreams_.size()) {
                localStreams_[stream->slot] = nullptr;
            }
            stream.reset();
            released = true;
        }
    }
    if (released) {
        tablesVersion_.fetch_add(1, std::memory_order_release);
    }
}

void Publisher::threadMain() {
    // Named for top -H and /proc/PID/task/*/comm; a failure changes nothing else.
    (void)pthread_setname_np(pthread_self(), "morvalin-nats");
    confirmer_ = std::thread(&Publisher::confirmerMain, this);
    while (true) {
        const bool stopping = stopRequested_.load(std::memory_order_acquire);
        Clock::time_point now = Clock::now();
        if (stopping && !stopping_) {
            stopping_ = true;
            stopStarted_ = now;
        }
        refreshTables();
        if (closedByClient_.load(std::memory_order_acquire) && connection_) {
            connectionClosed(now);
        }
        if (!connection_) {
            replaceClosedConnection(now, stopping);
        }
        collectConfirmation(true);
        if (connection_ && !ringsEmpty()) {
            observe(sampleLink());  // where the link stands before we hand over more
        }
        const size_t moved =
            drainRings(stopping ? std::optional(stopStarted_ + settings_.stopWait) : std::nullopt);
        if (connection_ && (moved > 0 || sentTotal_ + bufferedTotal_ > 0)) {
            observe(sampleLink());
        }
        now = Clock::now();
        if (jetStream_) {
            jetStreamDue_ = jetStream_->turn(now);
        }
        askConfirmation(now, stopping);
        commitSettled(Clock::now(), false);
        if (stopping ? stopFinished(Clock::now()) : false) {
            break;
        }
        releaseRemovedStreams();
        waitForWork(moved, stopping, Clock::now());
    }
    finishStop();
    {
        const std::lock_guard<std::mutex> lock(confirmMutex_);
        confirmerQuit_ = true;
    }
    confirmCv_.notify_one();
    confirmer_.join();
}

void Publisher::waitForWork(size_t moved, bool stopping, Clock::time_point now) {
    if (stopping) {
        waker_.pause(moved == 0 ? 2ms : kPassInterval);
        return;
    }
    if (ioRetryUntil_ && now < *ioRetryUntil_) {
        waker_.pause(kPassInterval);  // a refused message waits in its ring: not parked
        return;
    }
    if (moved >= 1) {
        // Messages are coming: gather more (nextPassPause). Not parked meanwhile, so a
        // producer's offer costs it no wake-up call (at 100,000 messages a second one each
        // would hold up the device's servicing thread).
        passPause_ = nextPassPause(passPause_, moved, settings_.longestPassPause);
        waker_.pause(passPause_);
        return;
    }
    Clock::time_point due = now + kIdleTick;
    if (sentTotal_ > 0 && !confirmInFlight_) {
        due = std::min(due, nextFlush_);
    }
    if (!settling_.empty()) {
        due = std::min(due, settling_.front().due);
    }
    if (!connection_) {
        due = std::min(due, nextReplacement_);
    }
    if (jetStream_) {
        due = std::min(due, jetStreamDue_);
    }
    if (due <= now) {
        return;
    }
    const uint32_t ticket = waker_.ticket();
    waker_.park();
    if (!ringsEmpty() || closedByClient_.load(std::memory_order_acquire) ||
        confirmReady_.load(std::memory_order_acquire)) {
        waker_.unpark();
        return;
    }
    waker_.sleep(ticket, due - now);
}

// The client closed its connection for good (after repeated authorization errors it
// does so, and this version has no setting to keep it trying): a new connection every
// few seconds, for as long as the bridge runs.
void Publisher::replaceClosedConnection(Clock::time_point now, bool stopping) {
    if (stopping || now < nextReplacement_) {
        return;
    }
    ++replacementAttempts_;
    closedByClient_.store(false, std::memory_order_release);
    std::unique_ptr<Connection> connection =
        Connection::open(settings_.url, *this, false, nullptr, settings_.sendAsap);
    if (!connection) {
        nextReplacement_ = Clock::now() + kReplaceEvery;
        return;
    }
    connection_ = std::move(connection);
    link_ = Link::Connected;
    reconnectsSeen_ = 0;
    Logger(LogLevel::INFO) << "Connected to NATS again with a new connection: " << logUrl_
                           << " (attempt " << replacementAttempts_ << ")";
    replacementAttempts_ = 0;
    authReported_.store(false, std::memory_order_release);
    disconnectReported_.store(false, std::memory_order_release);
}

bool Publisher::stopFinished(Clock::time_point now) {
    if (!stopGivenUp_) {
        const bool overdue = now - stopStarted_ >= settings_.stopWait;
        const bool handedOver = ringsEmpty();  // if not, the rest is counted as never handed over
        if (handedOver && (!connection_ || sentTotal_ + bufferedTotal_ == 0)) {
            stopGivenUp_ = true;  // all confirmed, or nothing can reach the server any more
        } else if (handedOver && link_ == Link::Buffering) {
            downSince_ = std::max(downSince_, stopStarted_);
            stopGivenUp_ = overdue || now - downSince_ >= settings_.stopWaitDisconnected;
        } else {
            stopGivenUp_ = overdue;
        }
    }
    // No more PINGs then; what the server confirmed still waits for its -ERRs (kSettle).
    return stopGivenUp_ && settling_.empty();
}

}  // namespace bridge::nats
