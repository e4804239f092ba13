// Core NATS delivery: each message is handed to the client (natsConnection_Publish), and
// counts as published once a PING sent after it on the same connection has been answered
// (roundTrip, Connection.h): the server has read everything before the PING. A PING the
// client could not write is not an answer, whatever FlushTimeout says.
//
// Where each unconfirmed message is, per stream:
//   sent      accepted while the connection was up: in the client's buffer, the socket or
//             the server. If the connection breaks before a PING confirms it, it may or
//             may not have reached the server (UnconfirmedAtBreak).
//   buffered  accepted while the client was reconnecting: in its reconnect buffer, which
//             it writes to the new connection first; such messages become `sent` there.
// The link is sampled (status and the client's reconnect count) before and after each
// pass and around each PING; a change we cannot place exactly is counted the safe way
// (the messages it touches are reported as may-or-may-not-have-arrived, never published).
//
// The server answers a message it refuses (a permissions violation) with an -ERR, which
// the client hands to the bridge on its callback thread; each one is subtracted from the
// stream's confirmed messages as rejected by the server.
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "bridge/nats/JetStreamSide.h"
#include "bridge/nats/Publisher.h"
#include "bridge/nats/PublisherInternal.h"
#include "utils/Logger.h"

namespace bridge::nats {

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace {

Loss lossFor(natsStatus status) {
    switch (status) {
        case NATS_INSUFFICIENT_BUFFER:
            return Loss::ReconnectBufferFull;
        case NATS_CONNECTION_CLOSED:
            return Loss::NoConnection;
        default:
            return Loss::RefusedByClient;
    }
}

// 'Permissions Violation for Publish to "plc.x"' -> plc.x
std::string_view rejectedSubject(std::string_view text) {
    constexpr std::string_view kPublishTo = "Publish to \"";
    const size_t at = text.find(kPublishTo);
    if (at == std::string_view::npos) {
        return {};
    }
    text.remove_prefix(at + kPublishTo.size());
    const size_t end = text.rfind('"');
    return end == std::string_view::npos ? text : text.substr(0, end);
}

}  // namespace

void Publisher::track(Stream& stream) {
    if (!stream.active) {
        stream.active = true;
        active_.push_back(&stream);
    }
}

bool Publisher::handToClient(Stream& stream, const Record& record) {
    if (stream.jetStream) {
        jetStream_->submit(*stream.jetStream, record.payload);  // counted when acknowledged
        stream.counters->countAccepted();
        return true;
    }
    if (!connection_) {
        stream.counters->countLost(Loss::NoConnection, 1);
        return true;
    }
    const natsStatus status =
        natsConnection_Publish(connection_->get(), stream.subject.c_str(), record.payload.data(),
                               static_cast<int>(record.payload.size()));
    if (status == NATS_IO_ERROR) {
        const Clock::time_point now = Clock::now();
        if (!ioRetryUntil_) {
            ioRetryUntil_ = now + kIoRetryFor;
        }
        if (now < *ioRetryUntil_) {
            return false;
        }
        // Refused for that long: counted below, and so is the next one at once, until the
        // client takes a message again.
    } else {
        ioRetryUntil_.reset();
    }
    if (status == NATS_OK) {
        ++stream.batch;
        if (!stream.batched) {
            stream.batched = true;
            batched_.push_back(&stream);
        }
        track(stream);
        stream.counters->countAccepted();
        if (Logger::isEnabled(LogLevel::DEBUG)) {
            Logger(LogLevel::DEBUG)
                << "Published to NATS [" << stream.counters->accepted() << "]: " << record.dataBytes
                << " bytes (" << stream.format << ")";
        }
        return true;
    }
    stream.counters->countLost(lossFor(status), 1);
    Logger(LogLevel::ERROR) << "Error publishing to NATS: " << statusText(status);
    Logger(LogLevel::WARNING) << "Failed to publish data to NATS";
    return true;
}

Publisher::LinkSample Publisher::sampleLink() const {
    // The reconnect count first: a reconnection between the two reads then shows as a
    // status that does not fit the count, and is handled as a break.
    const uint64_t reconnects = connection_->reconnects();
    return {connection_->status(), reconnects};
}

// Places this pass's accepted messages (batch) and reacts to a change of the link.
//
// The client's reconnect count goes up at every reconnection attempt that got a TCP
// connection, before the handshake: a refused handshake (an authorization error, a
// proxy that resets) counts too. While the link is down a change of the count is only
// another attempt. The client writes its reconnect buffer to a new connection before it
// says it is connected, and keeps the buffer when an attempt fails before that; so once
// it is connected again, what it held is on the new connection, unless the count shows
// two or more attempts since we last saw the link down: one of them may have been a
// connection that took the buffer and broke.
void Publisher::observe(const LinkSample& sample) {
    if (sample.status == NATS_CONN_STATUS_CLOSED) {
        connectionClosed(Clock::now());
        return;
    }
    const bool up = sample.status == NATS_CONN_STATUS_CONNECTED;
    if (link_ == Link::Buffering && !up) {
        moveBatch(false);  // still down
    } else if (link_ == Link::Buffering) {
        if (sample.reconnects <= reconnectsSeen_ + 1) {
            for (Stream* stream : active_) {
                stream->sent += stream->buffered;
                stream->buffered = 0;
            }
            sentTotal_ += bufferedTotal_;
            bufferedTotal_ = 0;
            moveBatch(true);
        } else {
            breakAll();
        }
        link_ = Link::Connected;
    } else if (up && sample.reconnects == reconnectsSeen_) {
        moveBatch(true);
    } else {
        // Connected -> down, or broken and connected again between two looks: what was
        // sent on the old connection is in doubt, and so is this pass (accepted before or
        // after the break).
        breakAll();
        link_ = up ? Link::Connected : Link::Buffering;
        downSince_ = Clock::now();
    }
    reconnectsSeen_ = sample.reconnects;
}

void Publisher::moveBatch(bool toSent) {
    for (Stream* stream : batched_) {
        (toSent ? stream->sent : stream->buffered) += stream->batch;
        (toSent ? sentTotal_ : bufferedTotal_) += stream->batch;
        stream->batch = 0;
        stream->batched = false;
    }
    batched_.clear();
}

// Everything not confirmed may or may not have reached the server. A -ERR the server
// already sent for one of them settles it as rejected.
void Publisher::breakAll() {
    ++generation_;  // a confirmation asked before this does not count any more
    commitSettled(Clock::now(), true);
    for (Stream* stream : active_) {
        uint64_t unconfirmed = stream->unconfirmed();
        const uint64_t unapplied =
            stream->rejectionsSeen.load(std::memory_order_acquire) - stream->rejectionsApplied;
        const uint64_t rejected = std::min(unapplied, unconfirmed);
        stream->rejectionsApplied += rejected;
        stream->counters->countLost(Loss::RejectedByServer, rejected);
        unconfirmed -= rejected;
        stream->counters->countLost(Loss::UnconfirmedAtBreak, unconfirmed);
        stream->batch = stream->sent = stream->buffered = 0;
        stream->batched = false;
    }
    batched_.clear();
    sentTotal_ = bufferedTotal_ = 0;
}

// The client closed the connection for good: its reconnect buffer is gone with it.
void Publisher::connectionClosed(Clock::time_point now) {
    for (Stream* stream : active_) {
        stream->counters->countLost(Loss::NoConnection, stream->buffered);
        bufferedTotal_ -= stream->buffered;
        stream->buffered = 0;
    }
    breakAll();
    retireConfirmation(false);  // the client closed it: a waiting PING has given up
    connection_.reset();
    nextReplacement_ = now + kReplaceEvery;
    replacementAttempts_ = 0;
    link_ = Link::Connected;
}

void Publisher::askConfirmation(Clock::time_point now, bool stopping) {
    if (confirmInFlight_ || stopGivenUp_ || !connection_ || link_ != Link::Connected ||
        sentTotal_ == 0 || (!stopping && now < nextFlush_)) {
        return;
    }
    // Everything accepted so far goes out before this PING: the client has it in its
    // buffer (or wrote it) before the confirming thread asks for the PING.
    confirmFor_.clear();
    for (Stream* stream : active_) {
        if (stream->sent > 0) {
            confirmFor_.emplace_back(stream, stream->sent);
        }
    }
    confirmReconnects_ = reconnectsSeen_;
    confirmGeneration_ = generation_;
    confirmInFlight_ = true;
    {
        const std::lock_guard<std::mutex> lock(confirmMutex_);
        confirmConnection_ = connection_->get();
        confirmTimeoutMs_ = kConfirmWaitMs;
        confirmAsked_ = true;
    }
    confirmCv_.notify_one();
}

// Counts what the answered PING confirms, if it still applies: no break since it was asked
// (the generation) and no reconnection attempt (the client's count), so the PONG came on
// the connection the messages were sent on.
void Publisher::collectConfirmation(bool observeAfter) {
    if (!confirmInFlight_ || !confirmReady_.load(std::memory_order_acquire)) {
        return;
    }
    natsStatus status = NATS_OK;
    Clock::time_point done{};
    {
        const std::lock_guard<std::mutex> lock(confirmMutex_);
        status = confirmStatus_;
        done = confirmDoneAt_;
        confirmReady_.store(false, std::memory_order_relaxed);
    }
    confirmInFlight_ = false;
    nextFlush_ = done + kFlushInterval;
    if (confirmGeneration_ != generation_ || !connection_) {
        return;  // broken meanwhile: those messages were counted then
    }
    const LinkSample after = sampleLink();
    if (status == NATS_OK && after.reconnects == confirmReconnects_) {
        Settlement settlement;
        settlement.confirmed = confirmFor_;
        for (const auto& [stream, n] : settlement.confirmed) {
            stream->sent -= n;
            stream->settling += n;
            sentTotal_ -= n;
        }
        // Without any error on the connection since it was made, no -ERR came before the
        // PONG: count now. Otherwise give the callback thread time to hand them over.
        settlement.due = connection_->lastError() == NATS_OK ? done : done + kSettle;
        settling_.push_back(std::move(settlement));
    }
    if (observeAfter) {
        observe(after);
    }
}

// Before the connection goes: the confirming thread lets go of it. `cutShort` closes the
// connection so that a PING still waiting gives up at once (stop's time is up).
void Publisher::retireConfirmation(bool cutShort) {
    if (!confirmInFlight_) {
        return;
    }
    if (cutShort && connection_) {
        connection_->detach();  // this close is ours: no lines about it
        natsConnection_Close(connection_->get());
    }
    {
        std::unique_lock<std::mutex> lock(confirmMutex_);
        confirmCv_.wait(lock, [&] { return confirmReady_.load(std::memory_order_relaxed); });
    }
    collectConfirmation(false);
    confirmInFlight_ = false;
}

// The confirming thread: waits for a request, sends its PING and waits for the PONG.
void Publisher::confirmerMain() {
    (void)pthread_setname_np(pthread_self(), "morvalin-pong");
    std::unique_lock<std::mutex> lock(confirmMutex_);
    while (true) {
        confirmCv_.wait(lock, [&] { return confirmAsked_ || confirmerQuit_; });
        if (!confirmAsked_) {
            return;
        }
        natsConnection* connection = confirmConnection_;
        const int64_t timeout = confirmTimeoutMs_;
        lock.unlock();
        const natsStatus status = roundTrip(connection, timeout);
        const Clock::time_point done = Clock::now();
        lock.lock();
        confirmAsked_ = false;
        confirmStatus_ = status;
        confirmDoneAt_ = done;
        confirmReady_.store(true, std::memory_order_release);
        confirmCv_.notify_all();
        // Only a parked publishing thread is woken: one that pauses between passes
        // collects the answer at its next pass anyway.
        waker_.notify();
    }
}

void Publisher::commitSettled(Clock::time_point now, bool everything) {
    while (!settling_.empty() && (everything || settling_.front().due <= now)) {
        for (const auto& [stream, n] : settling_.front().confirmed) {
            const uint64_t unapplied =
                stream->rejectionsSeen.load(std::memory_order_acquire) - stream->rejectionsApplied;
            const uint64_t rejected = std::min(unapplied, n);
            stream->rejectionsApplied += rejected;
            stream->settling -= n;
            stream->counters->countLost(Loss::RejectedByServer, rejected);
            stream->counters->countPublished(n - rejected);
            if (rejected == 0 && unapplied == 0) {
                stream->rejectionReported.store(false, std::memory_order_relaxed);
            }
        }
        settling_.pop_front();
    }
    // Streams with nothing left in flight leave the active list.
    std::erase_if(active_, [](Stream* stream) {
        if (stream->idle()) {
            stream->active = false;
            return true;
        }
        return false;
    });
}

// The end of stop(): what the server has not confirmed by now is lost (the JetStream
// side's: spooled, or lost).
void Publisher::finishStop() {
    if (jetStream_) {
        jetStream_->stop((stopping_ ? stopStarted_ : Clock::now()) + settings_.stopWait,
                         settings_.stopWaitDisconnected);
    }
    if (connection_) {
        collectConfirmation(false);
        observe(sampleLink());
    }
    retireConfirmation(true);
    commitSettled(Clock::now(), true);
    countLeftInRings();
    for (Stream* stream : active_) {
        stream->counters->countLost(Loss::UnconfirmedAtStop, stream->batch + stream->sent);
        stream->counters->countLost(Loss::UnsentAtStop, stream->buffered);
        stream->batch = stream->sent = stream->buffered = 0;
        stream->active = stream->batched = false;
    }
    active_.clear();
    batched_.clear();
    sentTotal_ = bufferedTotal_ = 0;
    connection_.reset();
}

// --- the client's callback thread

void Publisher::onAsyncError(natsStatus status, std::string_view text) {
    if (status == NATS_NOT_PERMITTED) {
        // This connection only publishes: every permissions violation answers a message.
        const std::string_view subject = rejectedSubject(text);
        Stream* stream = nullptr;
        {
            const std::lock_guard<std::mutex> lock(tablesMutex_);
            const auto it =
                subject.empty() ? bySubject_.end() : bySubject_.find(std::string(subject));
            if (it != bySubject_.end()) {
                stream = it->second;
            } else if (bySubject_.size() == 1) {
                stream = bySubject_.begin()->second;  // no text, or not the one we expect
            }
            if (stream != nullptr) {
                stream->rejectionsSeen.fetch_add(1, std::memory_order_release);
            }
        }
        if (stream == nullptr) {
            Logger(LogLevel::ERROR) << "NATS server refused a request of the bridge: " << text;
            return;
        }
        if (!stream->rejectionReported.exchange(true)) {
            Logger(LogLevel::ERROR)
                << "NATS server rejected a message on '" << stream->subject << "': " << text
                << " - the NATS user may not publish on this subject (the server's "
                   "permissions); each such message is counted as lost, not published";
        }
        return;
    }
    if (status == NATS_CONNECTION_AUTH_FAILED) {
        if (!authReported_.exchange(true)) {
            Logger(LogLevel::ERROR)
                << "NATS server refused the bridge's credentials: " << logUrl_ << ": " << text
                << " - check the user and password or token in the URL and the server's "
                   "authorization; the bridge keeps reconnecting, and messages meanwhile are "
                   "counted as lost";
        }
        return;
    }
    Logger(LogLevel::WARNING) << "NATS client error on " << logUrl_ << ": " << statusText(status)
                              << (text.empty() ? "" : ": ") << text;
}

void Publisher::onDisconnected() {
    if (!disconnectReported_.exchange(true)) {
        Logger(LogLevel::WARNING)
            << "NATS connection lost: " << logUrl_
            << " - the client reconnects every 2 s and keeps what is published meanwhile in "
               "its reconnect buffer (8 MB)";
    }
}

void Publisher::onReconnected() {
    if (disconnectReported_.exchange(false)) {
        Logger(LogLevel::INFO) << "NATS connection re-established: " << logUrl_;
    }
    authReported_.store(false, std::memory_order_release);
}

void Publisher::onClosed(std::string_view lastError) {
    if (!authReported_.load(std::memory_order_acquire)) {
        Logger(LogLevel::WARNING) << "NATS client closed its connection to " << logUrl_ << ": "
                                  << lastError
                                  << " - the bridge opens a new one every 2 s while it runs";
    }
    closedByClient_.store(true, std::memory_order_release);
    waker_.wakeNow();
}

}  // namespace bridge::nats
