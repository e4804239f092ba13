/*
 * Drives one EtherNet/IP device as a state machine that does not wait: open a session, send the
 * Forward Open, take the cyclic T->O packets, reconnect after a loss, send the Forward Close on a
 * stop. Its ServicingThread calls in with socket readiness, datagrams, timers and lookup answers;
 * phase_ decides what each of them means, and nextWake() says when the timer is due again. Session
 * events pass through handleSessionEvent(), while datagrams go by onDatagram() to the connection
 * and come back through its listener to onPacket(), which hands the payload to the thread's
 * producer. attach() has to come before start(), since the work below uses thread_ without
 * checking it. Start and stop answer through promises, each set once, when the outcome is known.
 */
#include "bridge/plant/DeviceLink.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <utility>

#include "ConnectionRequests.h"
#include "bridge/Payload.h"
#include "bridge/plant/ServicingThread.h"
#include "codec/Encapsulation.h"
#include "net/TcpConnection.h"
#include "utils/Logger.h"

namespace bridge::plant {

using eipScanner::AsyncSession;
using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;
using Event = AsyncSession::Event;

namespace {

// Always eight digits, padded with zeros: 0x1A2B gives "00001A2B". The ninth char holds the
// terminator.
std::string hex8(uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points at a
// state added later. The return after it covers a value outside the enumeration.
const char* deviceStateName(DeviceState state) noexcept {
    switch (state) {
        case DeviceState::stopped:
            return "stopped";
        case DeviceState::starting:
            return "starting";
        case DeviceState::running:
            return "running";
        case DeviceState::reconnecting:
            return "reconnecting";
        case DeviceState::stopping:
            return "stopping";
        case DeviceState::failed:
            return "failed";
    }
    return "stopped";
}

// Members are initialised in the order the class declares them, not in the order written here.
// prefix_, choice_, parameters_ and earlyLimit_ read settings_, and parameters_ reads choice_ too,
// so the declarations must keep settings_ first and choice_ before parameters_. The parameter
// `settings` is moved from and must not be read here.
DeviceLink::DeviceLink(DeviceSettings settings, uint32_t stream)
    : settings_(std::move(settings)),
      stream_(stream),
      prefix_(settings_.name + ": "),
      choice_{settings_.configAssembly, settings_.o2tAssembly, settings_.t2oAssembly,
              settings_.t2oSize,        settings_.rpi,         largeForwardOpen(settings_.t2oSize)},
      parameters_(connectionParameters({choice_, settings_.timeoutMultiplier, settings_.port})),
      earlyLimit_(earlyDatagrams(settings_.rpi)) {}

// How many datagrams to hold while the Forward Open reply is awaited: the packets that fit in
// kEarlyWindow at this interval, rounded up, then clamped. If the window were 100000 us, an
// interval of 30000 us would give (100000 + 29999) / 30000 = 4, not 3. An interval of 0 counts as
// 1, which keeps the division defined.
size_t DeviceLink::earlyDatagrams(uint32_t rpiUs) noexcept {
    const uint64_t window = std::chrono::microseconds(kEarlyWindow).count();
    const uint64_t rpi = std::max<uint64_t>(rpiUs, 1);
    return std::clamp<size_t>(static_cast<size_t>((window + rpi - 1) / rpi), kEarlyLeast,
                              kEarlyMost);
}

DeviceLink::~DeviceLink() = default;

// A stored 0 stands for "no packet yet". Relaxed order is enough because the time is read by
// itself: no other data is published through it.
std::optional<DeviceLink::Clock::time_point> DeviceLink::lastPacket() const noexcept {
    const int64_t ns = lastPacketNs_.load(std::memory_order_relaxed);
    if (ns == 0) {
        return std::nullopt;
    }
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

// Returns a copy made under the lock, so that a reader gets a reason and a time that belong
// together, whatever noteFailure() writes meanwhile.
DeviceLink::Failure DeviceLink::lastFailure() const {
    const std::lock_guard<std::mutex> lock(failureMutex_);
    return failure_;
}

void DeviceLink::noteFailure(const std::string& reason) {
    const std::lock_guard<std::mutex> lock(failureMutex_);
    failure_.reason = reason;
    failure_.at = Clock::now();
}

// Must run before start(): the attempt takes its resolver, shared port, connection IDs and epoll
// from this thread.
void DeviceLink::attach(ServicingThread& thread, uint32_t slot) {
    thread_ = &thread;
    slot_ = slot;
    threadIndex_.store(thread.index());
}

// The order matters: dropping the connection and the session still needs thread_ to release the
// connection ID and to unwatch the session's socket, so the pointer is cleared last. The
// connection also goes before the socket it was built on.
void DeviceLink::detach() noexcept {
    dropConnection();
    dropSession();
    ownReader_.reset();
    ownSocket_.reset();
    thread_ = nullptr;
}

// Without a socket of its own the device uses the thread's, so it must be attached then.
const eipScanner::net::UdpSocket& DeviceLink::socket() const noexcept {
    return ownSocket_ ? *ownSocket_ : thread_->sharedSocket();
}

uint32_t DeviceLink::sessionEvents() const noexcept {
    return session_ ? session_->events() : 0;
}

// The earliest moment onTimer() has something to do. time_point::max() means that only a socket or
// a call can bring the next step.
DeviceLink::Clock::time_point DeviceLink::nextWake() const noexcept {
    Clock::time_point wake = Clock::time_point::max();
    if (session_) {
        wake = std::min(wake, session_->deadline());
    }
    // Just the two phases in which onTimer() serves the connection. A due time reported in another
    // phase would wake the thread again and again with nothing done about it.
    if ((phase_ == Phase::running || phase_ == Phase::closing) && connection_) {
        wake = std::min(wake, connection_->nextWake());
    }
    if (phase_ == Phase::waiting) {
        wake = std::min(wake, waitUntil_);
    }
    if (hasPendingOwnDatagrams()) {
        // These datagrams have already left the kernel's buffer, so epoll has no reason to report
        // the socket for them.
        wake = Clock::time_point::min();  // read, not yet handed out: at once
    }
    return wake;
}

// Keeps the thread's epoll in step with the session's socket and what it waits for.
void DeviceLink::watchSession() {
    const int fd = sessionFd();
    const uint32_t events = fd >= 0 ? sessionEvents() : 0;
    // Called after every session event, so the common case, where nothing changed, costs no call
    // to the thread.
    if (fd == watchedFd_ && events == watchedEvents_) {
        return;
    }
    // The session now uses another descriptor: the old one is taken out first, and the new one is
    // then added below as a fresh watch rather than changed as an existing one.
    if (watchedFd_ >= 0 && fd != watchedFd_) {
        thread_->unwatch(watchedFd_);
        watchedFd_ = -1;
    }
    if (fd < 0 || events == 0) {
        if (watchedFd_ >= 0) {
            thread_->unwatch(watchedFd_);
        }
        watchedFd_ = -1;
        watchedEvents_ = 0;
        return;
    }
    if (watchedFd_ == fd) {
        thread_->rewatchSession(fd, events, *this);
    } else {
        thread_->watchSession(fd, events, *this);
    }
    watchedFd_ = fd;
    watchedEvents_ = events;
}

// The watch ends before the session is destroyed, while the descriptor still belongs to it.
// watchedFd_ must be cleared as well: the system may give the next session the same number, and
// watchSession() would then take the new socket for one already watched.
void DeviceLink::dropSession() noexcept {
    if (watchedFd_ >= 0 && thread_ != nullptr) {
        thread_->unwatch(watchedFd_);
    }
    watchedFd_ = -1;
    watchedEvents_ = 0;
    session_.reset();  // UnRegisterSession on a registered, open session
}

// Safe to call when nothing is open. An ID is released only when it was claimed on the shared
// port, where t2oId_ is not 0. Datagrams still held for an open that did not succeed are counted
// as lost here; after a successful open none are left and settleEarly() has nothing to report.
void DeviceLink::dropConnection() noexcept {
    if (t2oId_ != 0 && thread_ != nullptr && !ownSocket_) {
        thread_->releaseConnectionId(t2oId_);
    }
    t2oId_ = 0;
    connection_.reset();
    settleEarly(false, early_.size());
}

void DeviceLink::holdEarly(uint32_t source, std::span<const uint8_t> bytes, bool truncated) {
    if (truncated || !earlyFilter_) {
        return;  // larger than any packet: the connection drops it too
    }
    eipScanner::codec::IoDatagram datagram;
    switch (earlyFilter_->accept(source, bytes, datagram)) {
        case eipScanner::codec::TtoOFilter::Verdict::accepted:
        // With a port of its own: the device may have chosen the T->O ID, the reply tells.
        case eipScanner::codec::TtoOFilter::Verdict::otherConnection:
            break;
        default:
            return;  // not a packet of the device's (the connection drops it too)
    }
    if (early_.size() < earlyLimit_ && earlyBytes_.size() + bytes.size() <= kEarlyBytes) {
        // An offset is kept, not a pointer, because earlyBytes_ may move as it grows. With 96
        // bytes stored, a datagram of 40 gets offset 96 and the buffer grows to 136.
        early_.push_back({source, earlyBytes_.size(), bytes.size()});
        earlyBytes_.insert(earlyBytes_.end(), bytes.begin(), bytes.end());
        return;
    }
    // Received, and lost: received first, so that lost never reads above it.
    received_.fetch_add(1);
    lostBeforeOpen_.fetch_add(1);
    ++earlyLost_;
}

// Ends the holding of early datagrams. `held` is how many were kept: after a successful open they
// have been replayed and count as ordinary packets, otherwise they are lost. Those beyond the
// limit were already counted by holdEarly(), so only `given` is added to the counters. With 5
// held, 3 beyond the limit and no connection, the counters grow by 5 here and the line says 8.
void DeviceLink::settleEarly(bool opened, size_t held) noexcept {
    const uint64_t given = opened ? 0 : held;
    if (given != 0) {
        received_.fetch_add(given);
        lostBeforeOpen_.fetch_add(given);
    }
    const uint64_t lost = earlyLost_ + given;
    early_ = {};
    earlyBytes_ = {};
    earlyFilter_.reset();
    earlyLost_ = 0;
    if (lost == 0) {
        return;
    }
    // The function is noexcept and runs inside dropConnection(), also noexcept: an exception
    // leaving the log line would end the program.
    try {
        Logger line(LogLevel::WARNING);
        line << prefix_ << "Messages lost: " << lost
             << " T\u2192O packets came before the Forward Open reply";
        if (given != 0) {
            line << " and the connection did not open";
        } else {
            line << ", after the " << held
                 << " held for the connection (the reply came late: a slow or lossy network, or "
                    "a device that sends data before it replies)";
        }
    } catch (...) {
        // Out of memory for the line: the counts above stand.
    }
}

// ---- start: the first attempt ----------------------------------------------------------

LogLevel DeviceLink::startLevel(LogLevel level) const noexcept {
    // Only the first attempt of a quiet start is lowered to DEBUG; the lines of later reconnect
    // attempts keep their level.
    return quietStart_ && firstAttempt_ ? LogLevel::DEBUG : level;
}

// `done` is answered at once with false when the link is not idle. Otherwise it waits in started_
// until the first attempt opens, fails or is ended by a stop; whoever answers it also resets
// started_, because setting a promise twice throws. A failed first attempt is not retried: the
// link goes back to idle and can be started again.
void DeviceLink::start(std::promise<bool> done, Clock::time_point now, bool quiet) {
    if (phase_ != Phase::idle) {
        Logger(LogLevel::WARNING) << prefix_ << "Bridge is already running";
        done.set_value(false);
        return;
    }
    quietStart_ = quiet;
    firstAttempt_ = true;
    Logger(startLevel(LogLevel::INFO)) << prefix_ << "Starting device...";
    started_ = std::move(done);
    stopAfterOpen_ = false;
    reconnection_.reset();
    setState(DeviceState::starting);
    beginAttempt(now);
}

// Reports a start that failed before any attempt was made. phase_ stays idle, so a later start()
// is accepted although the state reads failed.
void DeviceLink::refuseStart(const std::string& reason, std::promise<bool> done) {
    if (phase_ != Phase::idle) {
        Logger(LogLevel::WARNING) << prefix_ << "Bridge is already running";
        done.set_value(false);
        return;
    }
    noteFailure(reason);
    startFailures_.fetch_add(1);
    setState(DeviceState::failed);
    done.set_value(false);
}

// Common to the first attempt and to each reconnect. An exception thrown in the try block ends as
// a failed attempt, and attemptFailed() then decides between giving up and waiting for the next
// one.
void DeviceLink::beginAttempt(Clock::time_point now) {
    ++attemptNumber_;
    Logger(startLevel(LogLevel::INFO))
        << prefix_ << "Connecting to EIP PLC: " << settings_.plcAddress;
    try {
        checkT2oSize(settings_.t2oSize);
        if (const auto literal = eipScanner::net::parseIpv4(settings_.plcAddress)) {
            openSession({*literal}, now);
            return;
        }
        // A host name: looked up on the resolver's thread, never on this one.
        phase_ = Phase::resolving;
        // phase_ is set before the lookup is asked for, because resolved() takes an answer only in
        // that phase. The number travels with the request and comes back with the answer.
        thread_->resolve(*this, settings_.plcAddress, attemptNumber_);
    } catch (const std::exception& e) {
        attemptFailed(openFailureText(e, choice_), now);
    }
}

void DeviceLink::resolved(uint64_t attempt, std::vector<uint32_t> addresses,
                          const std::string& error, Clock::time_point now) {
    // The phase alone would not do: if attempt 4 is stopped during its lookup and attempt 5 is
    // looking up too, the late answer to 4 arrives in the right phase, and only its number gives
    // it away.
    if (attempt != attemptNumber_ || phase_ != Phase::resolving) {
        return;  // an attempt that a stop ended meanwhile
    }
    if (addresses.empty()) {
        attemptFailed(error.empty() ? "no IPv4 address" : error, now);
        return;
    }
    try {
        openSession(std::move(addresses), now);
    } catch (const std::exception& e) {
        attemptFailed(e.what(), now);
    }
}

// The addresses are kept in addresses_ because closeEip() may need a second session to the same
// device. An exception from the session's construction is left to the caller, which turns it into
// a failed attempt.
void DeviceLink::openSession(std::vector<uint32_t> addresses, Clock::time_point now) {
    addresses_ = std::move(addresses);
    session_ = std::make_unique<AsyncSession>(addresses_, kEncapsulationPort, now);
    phase_ = Phase::opening;
    watchSession();
}

void DeviceLink::onSessionReady(uint32_t readiness, Clock::time_point now) {
    if (!session_) {
        return;
    }
    handleSessionEvent(session_->onReady(readiness, now), now);
}

// The same event means different things by phase: a reply is the Forward Open's while opening and
// the Forward Close's while closing. In other phases a reply or a failure changes nothing here.
void DeviceLink::handleSessionEvent(Event event, Clock::time_point now) {
    switch (event) {
        case Event::none:
            break;
        case Event::registered:
            if (phase_ == Phase::opening) {
                sendForwardOpen(now);
            } else if (phase_ == Phase::closing) {
                closeEip(true, now);  // the new session carries the Forward Close
            }
            break;
        case Event::replied:
            if (phase_ == Phase::opening) {
                forwardOpenReplied(now);
            } else if (phase_ == Phase::closing) {
                std::string error;
                try {
                    eipScanner::checkForwardCloseReply(session_->replyData());
                } catch (const std::exception& e) {
                    error = e.what();
                }
                forwardCloseDone(error);
            }
            break;
        case Event::failed:
            if (phase_ == Phase::opening) {
                attemptFailed(session_->failure(), now);
            } else if (phase_ == Phase::closing) {
                forwardCloseDone(session_->failure());
            }
            break;
        case Event::closed:
            // Class 1 connections are not bound to the session that opened them: devices
            // close idle sessions and go on producing. The T->O time-out decides whether
            // the connection lives; a Forward Close later registers a new session.
            Logger(LogLevel::DEBUG) << prefix_ << "The device closed session 0x" << std::hex
                                    << session_->sessionHandle()
                                    << "; its I/O connections run on until their T\u2192O "
                                       "time-out";
            break;
    }
    // The handlers above may have dropped the session, replaced it or given it something to send,
    // so the watch is brought in line once they are done.
    if (thread_ != nullptr) {
        watchSession();
    }
}

// Everything the reply and early data depend on is set up before the request leaves: the
// connection ID or the device's own socket, request_ and the early filter. The work is done on a
// copy of parameters_, so the port and ID of one attempt do not carry over to the next.
void DeviceLink::sendForwardOpen(Clock::time_point now) {
    try {
        eipScanner::ConnectionParameters parameters = parameters_;
        // A configured port equal to the thread's counts as shared, since a second bind would
        // compete with it. With a shared port of 2222, settings of 0 and 2222 both share, and 2223
        // gets a socket of its own.
        const bool shared = settings_.port == 0 || settings_.port == thread_->sharedPort();
        parameters.t2oPort = shared ? thread_->sharedPort() : settings_.port;
        if (shared) {
            // Its thread's mark in the low byte: the shared port steers by it. Claimed at
            // once: the device produces right after its reply, and a datagram may come
            // before this thread has read the reply.
            const uint32_t proposed = thread_->proposeConnectionId();
            parameters.t2oNetworkConnectionId = proposed;
            // If the claim is refused, t2oId_ stays 0 and the request goes out all the same;
            // forwardOpenReplied() then tries to claim the ID the reply carries.
            if (thread_->claimConnectionId(proposed, *this)) {
                t2oId_ = proposed;
            }
        } else if (!ownSocket_) {
            // Bound before the request: a busy port fails without opening anything.
            ownSocket_ = std::make_unique<eipScanner::net::UdpSocket>(
                eipScanner::net::UdpSocket::bind(settings_.port));
            ownReader_ = std::make_unique<eipScanner::net::DatagramReader>();
            // Socket and watch are kept through failed reconnect attempts: the next attempt finds
            // ownSocket_ set and does not bind again.
            thread_->watchOwnSocket(ownSocket_->fd(), *this);
        }
        // From here on a set request_ means that a Forward Open may be known to the device. stop()
        // and onDatagram() read it that way while opening, and closeEip() builds the Forward Close
        // from it.
        request_ = eipScanner::prepareForwardOpen(parameters, choice_.large);
        earlyFilter_.emplace(session_->remoteAddress(), request_->t2oConnectionId,
                             parameters_.t2oRealTimeFormat);
        if (!session_->request(eipScanner::codec::kCommandSendRRData,
                               eipScanner::encodeForwardOpenData(*request_, parameters.t2oPort),
                               now)) {
            attemptFailed(session_->failure(), now);
            return;
        }
        forwardOpens_.fetch_add(1);
    } catch (const std::exception& e) {
        attemptFailed(openFailureText(e, choice_), now);
    }
}

void DeviceLink::forwardOpenReplied(Clock::time_point now) {
    try {
        eipScanner::ConnectionSettings opened = eipScanner::settleForwardOpen(
            *request_, parameters_, session_->replyData(), session_->remoteAddress());
        // Three cases on the shared port. The reply repeats the claimed ID: nothing to do. It
        // carries another: the old claim is released, then the new one made. Nothing was claimed:
        // only the new claim is made. A refused claim throws with t2oId_ at 0, so the clean-up
        // does not release an ID that this link does not hold.
        const uint32_t id = opened.reply.t2oConnectionId;
        if (!ownSocket_ && id != t2oId_ && t2oId_ != 0) {
            thread_->releaseConnectionId(t2oId_);  // the device chose an ID of its own
            t2oId_ = 0;
        }
        if (!ownSocket_ && id != t2oId_ && !thread_->claimConnectionId(id, *this)) {
            throw std::runtime_error(
                "the device chose the T\u2192O connection ID 0x" + hex8(id) +
                " instead of the one proposed, and this plant's shared UDP port cannot tell "
                "it apart: give the device a port of its own");
        }
        // A device with its own port claims no ID, and 0 keeps dropConnection() from releasing
        // one.
        t2oId_ = ownSocket_ ? 0 : id;
        connection_ =
            std::make_unique<eipScanner::ImplicitConnection>(std::move(opened), socket(), now);
        // Its thread wakes for many devices at once: O->T at the device's own interval.
        connection_->keepSteadySchedule(ServicingThread::kTolerance);
        connection_->handle()->setReceiveDataListener(
            [this](uint32_t, uint16_t sequence, const std::vector<uint8_t>& data) {
                onPacket(sequence, data);
            });
    } catch (const std::exception& e) {
        attemptFailed(openFailureText(e, choice_), now);
        return;
    }
    Logger(LogLevel::DEBUG) << prefix_ << "Forward Open accepted: " << connection_->describe()
                            << ", API " << connection_->settings().reply.o2tApi << "/"
                            << connection_->settings().reply.t2oApi << " us, local UDP port "
                            << socket().localPort();
    Logger(LogLevel::INFO) << prefix_ << "EIP connection opened successfully";
    phase_ = Phase::running;
    // Runs before the held datagrams are replayed: reconnection_ gets the packet count as it stood
    // at the open, so the replayed ones count as traffic of this connection when it later ends.
    attemptSucceeded(now);
    // What came before the reply, in order; then a stop that came meanwhile.
    const std::vector<EarlyDatagram> early = std::move(early_);
    const std::vector<uint8_t> bytes = std::move(earlyBytes_);
    // A moved-from vector is valid but its content is unspecified; clear() makes both empty for
    // certain. The replay reads the local copies.
    early_.clear();
    earlyBytes_.clear();
    for (const EarlyDatagram& datagram : early) {
        if (phase_ == Phase::running && connection_) {
            connection_->handleDatagram(datagram.source,
                                        std::span(bytes).subspan(datagram.offset, datagram.size),
                                        false, now);
        }
    }
    settleEarly(true, early.size());
    if (stopAfterOpen_) {
        stopAfterOpen_ = false;
        closeEip(true, now);
    }
}

// Ends an attempt at whatever step it failed. The first attempt gives up: idle, state failed, own
// socket closed, start() answered with false. A reconnect attempt keeps the own socket and waits
// kRetryWait before the next, unless a stop is pending.
void DeviceLink::attemptFailed(const std::string& reason, Clock::time_point now) {
    Logger(startLevel(LogLevel::ERROR)) << prefix_ << "Exception initializing EIP: " << reason;
    noteFailure(reason);
    dropConnection();
    dropSession();
    request_.reset();
    if (firstAttempt_) {
        // Logged before firstAttempt_ is cleared, because startLevel() looks at it to keep a quiet
        // start quiet.
        Logger(startLevel(LogLevel::ERROR)) << prefix_ << "Failed to initialize EIP";
        firstAttempt_ = false;
        phase_ = Phase::idle;
        ownReader_.reset();
        if (ownSocket_) {
            thread_->unwatch(ownSocket_->fd());
            ownSocket_.reset();
        }
        startFailures_.fetch_add(1);
        setState(DeviceState::failed);
        if (started_) {
            started_->set_value(false);
            started_.reset();
        }
        // Leaves the state at failed when no stop is waiting. started_ has been reset above, so
        // the start is not answered a second time.
        finishStop();  // a stop() that came meanwhile
        return;
    }
    if (stopAfterOpen_) {
        stopAfterOpen_ = false;
        // No Forward Close: the open failed and request_ is gone, so this only finishes the stop.
        closeEip(false, now);
        return;
    }
    Logger(LogLevel::WARNING) << prefix_ << "Reconnect attempt " << reconnection_.attempt()
                              << " failed, retrying in " << kRetrySeconds << "s...";
    // nextWake() now reports waitUntil_, and onTimer() begins the next attempt once it has passed.
    phase_ = Phase::waiting;
    waitUntil_ = now + kRetryWait;
}

void DeviceLink::attemptSucceeded(Clock::time_point now) {
    reconnection_.opened(received_.load(), now);
    if (firstAttempt_) {
        firstAttempt_ = false;
        Logger(LogLevel::INFO) << prefix_ << "Bridge started successfully";
        setState(DeviceState::running);
        if (started_) {
            started_->set_value(true);
            started_.reset();
        }
    } else {
        reconnects_.fetch_add(1);
        Logger(LogLevel::INFO) << prefix_ << "Reconnected successfully (attempt "
                               << reconnection_.attempt() << ")";
        setState(DeviceState::running);
    }
}

// ---- the open connection ---------------------------------------------------------------

void DeviceLink::onPacket(uint16_t sequence, const std::vector<uint8_t>& data) {
    // fetch_add returns the count before the addition, so the first packet gets ordinal 1.
    const uint64_t ordinal = received_.fetch_add(1) + 1;
    lastPacketNs_.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count(),
        std::memory_order_relaxed);
    // The hex dump is most of a packet's cost: built only when the line is written.
    if (Logger::isEnabled(LogLevel::DEBUG)) {
        Logger(LogLevel::DEBUG) << prefix_ << makeReceiveDebugText(ordinal, sequence, data);
    }
    // The size passed beside the payload is that of the packet's data, not of the binary or JSON
    // text built from it.
    if (settings_.useBinaryFormat) {
        buildBinaryPayload(binary_, sequence, data);
        thread_->producer().handOff(stream_, static_cast<uint32_t>(data.size()), binary_);
    } else {
        buildJsonPayload(json_, std::time(nullptr), sequence, data);
        thread_->producer().handOff(
            stream_, static_cast<uint32_t>(data.size()),
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json_.data()), json_.size()));
    }
}

void DeviceLink::onDatagram(uint32_t source, std::span<const uint8_t> bytes, bool truncated,
                            Clock::time_point now) {
    if (phase_ == Phase::opening && request_ && session_) {
        // Data for the connection being opened: the device has replied, and the reply
        // most likely waits on the session socket. Read it now, so that this datagram
        // (the first of the connection) is not lost.
        handleSessionEvent(session_->onReady(EPOLLIN, now), now);
        // Looked at again because the session may just have delivered the reply. If the connection
        // is now running, the held datagrams have been replayed and this one follows them below,
        // in order. If the attempt failed, it is dropped. If there is still no reply, it is held.
        if (phase_ == Phase::opening && request_) {
            holdEarly(source, bytes, truncated);
            return;
        }
    }
    if (phase_ == Phase::running && connection_) {
        connection_->handleDatagram(source, bytes, truncated, now);
    }
}

// Reads until the budget ends at `until`. What the reader has taken in but not handed out by then
// makes nextWake() return at once, and onTimer() carries on with it.
void DeviceLink::onOwnSocketReady(Clock::time_point until) {
    if (!ownSocket_ || !ownReader_) {
        return;
    }
    ownReader_->receive(*ownSocket_, until, false,
                        [this](uint32_t source, std::span<const uint8_t> bytes, bool truncated,
                               Clock::time_point now) {
                            onDatagram(source, bytes, truncated, now);
                            return true;  // drained also while not running
                        });
}

// Datagrams already read come first, so that they count before any time-out is judged. The
// session's deadline comes next and may change phase_, which is why the switch reads it only
// afterwards.
void DeviceLink::onTimer(Clock::time_point now) {
    if (hasPendingOwnDatagrams()) {
        onOwnSocketReady(now + ServicingThread::kReceiveBudget);
    }
    if (session_ && now >= session_->deadline()) {
        handleSessionEvent(session_->onTime(now), now);
    }
    switch (phase_) {
        case Phase::running: {
            if (!connection_) {
                break;
            }
            connection_->sendIfDue(now);
            if (!connection_->timedOut(now)) {
                break;
            }
            // What waits in the socket counts: this thread may have been held up while the
            // device kept sending. Datagrams read but not yet handed out keep it too.
            bool pending = false;
            if (ownSocket_) {
                ownReader_->receive(*ownSocket_, Clock::now() + ServicingThread::kReceiveBudget,
                                    true,
                                    [this](uint32_t source, std::span<const uint8_t> bytes,
                                           bool truncated, Clock::time_point at) {
                                        onDatagram(source, bytes, truncated, at);
                                        return true;
                                    });
                pending = ownReader_->hasPending();
            } else {
                pending = thread_->readSharedPort(Clock::now() + ServicingThread::kReceiveBudget);
            }
            // Judged again with a fresh time, since the drain may have brought a packet that keeps
            // the connection alive. phase_ and connection_ are checked again because the callbacks
            // ran in between. With datagrams still pending, the decision is left to the next
            // timer.
            if (phase_ == Phase::running && connection_ && !pending &&
                connection_->timedOut(Clock::now())) {
                connectionEnded(now);
            }
            break;
        }
        case Phase::waiting:
            if (now >= waitUntil_) {
                beginReconnectAttempt(now);
            }
            break;
        case Phase::closing:
            // The heartbeat goes on until the device has answered the Forward Close, so
            // that a device slow to answer does not time the connection out first.
            if (connection_) {
                connection_->sendIfDue(now);
            }
            break;
        default:
            break;
    }
}

// The connection is described and its statistics logged before dropConnection() destroys it.
// Afterwards the outage decides the pace: a connection that had been working is reopened at once,
// while one that ended without data or too soon waits kRetryWait, so that a device which accepts
// opens but sends nothing is not reopened in a tight loop.
void DeviceLink::connectionEnded(Clock::time_point now) {
    Logger(LogLevel::DEBUG) << prefix_ << "Implicit connection " << connection_->describe()
                            << " closed: no T\u2192O data within the connection time-out";
    if (Logger::isEnabled(LogLevel::DEBUG)) {
        Logger(LogLevel::DEBUG) << prefix_ << "Implicit connection " << connection_->describe()
                                << ": " << connection_->statistics();
    }
    Logger(LogLevel::WARNING) << prefix_ << "EIP connection closed by the PLC";
    noteFailure("no T\u2192O data within the connection time-out");
    dropConnection();
    setState(DeviceState::reconnecting);
    const Reconnection::Outage outage = reconnection_.ended(received_.load(), now);
    if (outage == Reconnection::Outage::attemptFailed) {
        // The attempt's connection opened but ended without a T->O packet, or soon.
        Logger(LogLevel::WARNING) << prefix_ << "Reconnect attempt " << reconnection_.attempt()
                                  << " failed, retrying in " << kRetrySeconds << "s...";
    } else {
        Logger(LogLevel::WARNING) << prefix_ << "EIP connection lost, attempting reconnection...";
    }
    // The connection has ended: the Forward Close has nothing left to close (as a bridge's
    // closeEIP after a loss), and the session goes with it.
    Logger(LogLevel::INFO) << prefix_ << "Closing EIP connection...";
    Logger(LogLevel::INFO) << prefix_ << "Forward Close sent";
    dropSession();
    request_.reset();
    if (outage == Reconnection::Outage::lost) {
        beginReconnectAttempt(now);
    } else {
        phase_ = Phase::waiting;
        waitUntil_ = now + kRetryWait;
    }
}

// Used right after a loss and after each wait. There is no limit on attempts here: it goes on
// until one succeeds or a stop ends it.
void DeviceLink::beginReconnectAttempt(Clock::time_point now) {
    setState(DeviceState::reconnecting);
    const int attempt = reconnection_.beginAttempt();
    Logger(LogLevel::INFO) << prefix_ << "Reconnect attempt " << attempt << "...";
    beginAttempt(now);
}

// ---- stop: Forward Close ---------------------------------------------------------------

void DeviceLink::stop(std::promise<bool> done, Clock::time_point now) {
    // An idle link answers true at once, as there is nothing to stop. Otherwise the promise joins
    // stopped_, so that several stops share one Forward Close and finishStop() answers them
    // together.
    if (phase_ == Phase::idle) {
        Logger(LogLevel::WARNING) << prefix_ << "Bridge is already stopped";
        done.set_value(true);
        return;
    }
    stopped_.push_back(std::move(done));
    if (state() == DeviceState::stopping) {
        return;  // a Forward Close is on its way
    }
    Logger(LogLevel::INFO) << prefix_ << "Stopping device...";
    setState(DeviceState::stopping);
    switch (phase_) {
        case Phase::opening:
            if (request_) {
                // The Forward Open is on the wire: its connection may open on the device.
                // It is closed as soon as the reply says so.
                stopAfterOpen_ = true;
                return;
            }
            closeEip(false, now);
            return;
        case Phase::running:
            closeEip(true, now);
            return;
        default:
            // While resolving or waiting, no connection is open on the device, so the stop
            // finishes at once. A lookup answer that comes later finds another phase and is
            // ignored by resolved().
            closeEip(false, now);
            return;
    }
}

// As a bridge's closeEIP: "Closing EIP connection...", then the Forward Close for an open
// connection (on a new session when the device has closed the one that opened it).
void DeviceLink::closeEip(bool sendForwardClose, Clock::time_point now) {
    // May run twice for one stop: first to open a new session, then again from the registered
    // event to send the request on it. The check keeps the line from being logged twice.
    if (phase_ != Phase::closing) {
        Logger(LogLevel::INFO) << prefix_ << "Closing EIP connection...";
    }
    // Without request_ there is no connection to name in a Forward Close, so the link is only
    // taken down on this side.
    if (!sendForwardClose || !request_) {
        dropConnection();
        dropSession();
        finishStop();
        return;
    }
    phase_ = Phase::closing;
    if (!session_ || session_->closed()) {
        // The device closed the session that opened the connection: a new one.
        try {
            dropSession();
            session_ = std::make_unique<AsyncSession>(addresses_, kEncapsulationPort, now);
        } catch (const std::exception& e) {
            // Even when no new session can be made, the stop has to finish, or its promises would
            // stay unanswered.
            forwardCloseDone(e.what());
            return;
        }
        watchSession();
        return;  // the Forward Close goes once it is registered
    }
    if (!session_->idle()) {
        return;  // registering, or a request in flight: the Forward Close goes after it
    }
    if (!session_->request(eipScanner::codec::kCommandSendRRData,
                           eipScanner::encodeForwardCloseData(*request_), now)) {
        forwardCloseDone(session_->failure());
        return;
    }
    watchSession();
}

// An empty error means the device accepted. A refusal or a failed session is only logged: in
// either case the link is taken down and the stop completes, so a silent device cannot hold it up
// beyond the session's time-out.
void DeviceLink::forwardCloseDone(const std::string& error) {
    if (error.empty()) {
        Logger(LogLevel::DEBUG) << prefix_ << "Forward Close accepted";
        Logger(LogLevel::INFO) << prefix_ << "Forward Close sent";
    } else {
        Logger(LogLevel::ERROR) << prefix_ << "Error in forward close: " << error;
    }
    dropConnection();
    request_.reset();
    dropSession();
    finishStop();
}

// Brings the link back to idle, from where start() works again. Besides a stop, attemptFailed()
// calls it after a failed first attempt.
void DeviceLink::finishStop() {
    phase_ = Phase::idle;
    firstAttempt_ = false;
    if (started_) {
        // A stop() ended the first attempt before it opened anything.
        Logger(LogLevel::ERROR) << prefix_ << "Failed to initialize EIP";
        started_->set_value(false);
        started_.reset();
    }
    ownReader_.reset();
    if (ownSocket_) {
        if (thread_ != nullptr) {
            // Unwatched while the socket still exists, because its descriptor is read from it.
            thread_->unwatch(ownSocket_->fd());
        }
        ownSocket_.reset();
    }
    // No stop is waiting, so this was a failed start: the state stays as attemptFailed() set it.
    if (stopped_.empty()) {
        return;
    }
    setState(DeviceState::stopped);
    const StreamCounters counters = thread_->counters(stream_);
    Logger(LogLevel::INFO) << prefix_ << "Bridge stopped - Messages received: " << received_.load()
                           << " - Messages published: " << counters.published;
    // Answered last: a waiting caller may go on the moment its promise is set, and by then the
    // state reads stopped and the closing line is written.
    for (auto& done : stopped_) {
        done.set_value(true);
    }
    stopped_.clear();
}

}  // namespace bridge::plant
