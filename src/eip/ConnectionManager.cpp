#include "ConnectionManager.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "CipError.h"
#include "ImplicitConnection.h"
#include "codec/CipStatus.h"
#include "codec/Encapsulation.h"
#include "codec/ForwardOpen.h"
#include "net/Deadline.h"
#include "net/SystemError.h"
#include "utils/Logger.h"

namespace eipScanner {

using net::Clock;
using utils::Logger;
using utils::LogLevel;

namespace {

// Where O->T packets go when the reply names no port (EtherNet/IP Vol. 2, 3-3.1).
constexpr uint16_t kIoPort = 2222;
// SendRRData timeout field: targets ignore it for Forward Open (Vol. 2, 2-4.7.1).
constexpr uint16_t kSendRRDataTimeout = 0;
// How far the end of a servicing call may move to meet a wake-up it has anyway (at most
// half the duration): a T->O packet or an O->T send near the end of one slice ends it.
constexpr auto kSliceTolerance = std::chrono::microseconds(500);
// Receiving for one connection goes back to the pass after this long, so that a flood on
// one connection does not hold up the others' O->T schedule.
constexpr auto kReceiveBudget = std::chrono::microseconds(250);

uint32_t randomSeed() {
    std::random_device device;
    return device();
}

// A connection serial number never used before in this process (0 is skipped).
uint16_t freshSerialNumber() {
    static std::atomic<uint16_t> next{static_cast<uint16_t>(randomSeed())};
    uint16_t serial = 0;
    while (serial == 0) {
        serial = next.fetch_add(1);
    }
    return serial;
}

// A T->O connection ID for the originator to propose, unique in this process.
uint32_t freshConnectionId() {
    static std::atomic<uint32_t> next{randomSeed()};
    uint32_t id = 0;
    while (id == 0) {
        id = next.fetch_add(1);
    }
    return id;
}

// Sends one unconnected request through SendRRData and returns its Message Router reply
// (decoded, with `service` checked). `storage` keeps the bytes the reply views.
codec::CipReply exchangeUnconnected(SessionInfoIf& session, const char* what,
                                    std::span<const uint8_t> request,
                                    std::optional<codec::SocketAddress> t2oAddress, uint8_t service,
                                    std::vector<uint8_t>& storage,
                                    codec::UnconnectedReply& unconnected) {
    const std::vector<uint8_t> cpf = codec::encodeUnconnectedCpf(request, t2oAddress);
    const std::vector<uint8_t> data = codec::encodeSendRRDataData(kSendRRDataTimeout, cpf);
    storage = session.sendRequest(codec::kCommandSendRRData, data);

    std::span<const uint8_t> replyCpf;
    codec::CipReply reply;
    codec::DecodeResult result = codec::decodeSendRRDataReplyData(storage, replyCpf);
    if (result.ok()) {
        result = codec::decodeUnconnectedReply(replyCpf, unconnected);
    }
    if (result.ok()) {
        result = codec::decodeCipReply(unconnected.message, reply);
    }
    if (!result.ok()) {
        throw std::runtime_error(std::string("malformed ") + what + " reply: " + result.reason);
    }
    if (unconnected.uncountedBytes != 0) {
        Logger(LogLevel::DEBUG) << what << " reply: " << unconnected.uncountedBytes
                                << " bytes after the last counted CPF item ignored";
    }
    if (reply.service != service) {
        throw std::runtime_error(std::string("malformed ") + what +
                                 " reply: a reply to another service");
    }
    return reply;
}

}  // namespace

struct ConnectionManager::Impl {
    std::vector<std::unique_ptr<ImplicitConnection>> connections;
    bool servicing = false;  // inside handleConnections (listeners may call back)

    // Per poll pass, reused: descriptors, and for each which connection (>= 0) or which
    // entry of `sessions` (-1 - index) it belongs to.
    std::vector<pollfd> pollFds;
    std::vector<long> pollOwners;
    std::vector<SessionInfoIf::SPtr> sessions;

    // Closing: what a servicing pass found, closed after the pass's bookkeeping.
    std::exception_ptr listenerError;

    void close(ImplicitConnection& connection, const char* reason) {
        if (connection.dropped()) {
            return;
        }
        connection.markDropped();
        Logger(LogLevel::DEBUG) << "Implicit connection " << connection.describe()
                                << " closed: " << reason;
        if (Logger::isEnabled(LogLevel::DEBUG)) {
            Logger(LogLevel::DEBUG) << "Implicit connection " << connection.describe() << ": "
                                    << connection.statistics();
        }
        // The handle lives until the dropped entry is erased, so the listener may run
        // to its end even if it drops its own references.
        const IOConnection::SPtr handle = connection.handle();
        if (handle->closeListener_) {
            try {
                handle->closeListener_();
            } catch (...) {
                if (!listenerError) {
                    listenerError = std::current_exception();
                }
            }
        }
    }

    void eraseDropped() noexcept {
        std::erase_if(connections, [](const auto& c) { return c->dropped(); });
    }

    void rethrowListenerError() {
        if (listenerError) {
            std::rethrow_exception(std::exchange(listenerError, nullptr));
        }
    }

    // Fills pollFds for the live connections and their sessions; closes connections
    // whose session object is gone.
    void preparePoll() {
        pollFds.clear();
        pollOwners.clear();
        sessions.clear();
        for (size_t i = 0; i < connections.size(); ++i) {
            ImplicitConnection& connection = *connections[i];
            if (connection.dropped()) {
                continue;
            }
            SessionInfoIf::SPtr session = connection.session();
            if (!session) {
                close(connection, "its session was released");
                continue;
            }
            pollFds.push_back(pollfd{connection.socketFd(), POLLIN, 0});
            pollOwners.push_back(static_cast<long>(i));
            const int fd = session->getSocket();
            if (fd < 0) {
                continue;
            }
            const bool known = std::any_of(sessions.begin(), sessions.end(),
                                           [&](const auto& s) { return s == session; });
            if (!known) {
                pollFds.push_back(pollfd{fd, POLLIN | POLLRDHUP, 0});
                pollOwners.push_back(-1 - static_cast<long>(sessions.size()));
                sessions.push_back(std::move(session));
            }
        }
    }

    // Class 1 connections are not bound to the TCP session that opened them: devices close
    // idle sessions and go on producing. The T->O time-out decides whether a connection
    // lives; a Forward Close later registers a new session.
    static void sessionClosed(const SessionInfoIf& session) {
        Logger(LogLevel::DEBUG) << "The device closed session 0x" << std::hex
                                << session.getSessionHandle()
                                << "; its I/O connections run on until their T\u2192O time-out";
    }

    // One pass: due sends, time-outs, one wait until something is due or `deadline`,
    // then everything that arrived.
    void servicePass(Clock::time_point deadline) {
        Clock::time_point now = Clock::now();
        // By index: listeners may open connections (and grow the list) while it runs.
        for (size_t i = 0; i < connections.size(); ++i) {
            ImplicitConnection& connection = *connections[i];
            if (connection.dropped()) {
                continue;
            }
            if (connection.hasPendingDatagrams()) {
                // Left over from a listener that threw or from the receive budget.
                connection.receive(std::min(deadline, now + kReceiveBudget));
            }
            connection.sendIfDue(now);
            if (!connection.dropped() && connection.timedOut(now)) {
                // What waits in the socket counts: this thread may have been held up
                // while the device kept sending (also past this call's deadline, and
                // for longer than the receive budget: datagrams read but not yet
                // delivered keep the connection until the next pass delivers them).
                connection.receive(Clock::now() + kReceiveBudget, true);
                if (!connection.dropped() && !connection.hasPendingDatagrams() &&
                    connection.timedOut(Clock::now())) {
                    close(connection, "no T\u2192O data within the connection time-out");
                }
            }
        }
        rethrowListenerError();

        preparePoll();
        rethrowListenerError();
        Clock::time_point wake = deadline;
        for (const auto& session : sessions) {
            wake = std::min(wake, session->keepAlive(now));
        }
        for (const auto& connection : connections) {
            if (!connection->dropped()) {
                wake = std::min(wake, connection->nextWake());
            }
        }
        const int ready = net::pollFor(pollFds.data(), pollFds.size(), wake - now);
        if (ready < 0) {
            throw std::runtime_error(std::string("cannot wait for I/O packets: ") +
                                     net::systemErrorText(errno));
        }
        if (ready == 0) {
            return;
        }
        now = Clock::now();
        for (size_t i = 0; i < pollFds.size(); ++i) {
            if (pollFds[i].revents == 0) {
                continue;
            }
            const long owner = pollOwners[i];
            if (owner >= 0) {
                ImplicitConnection& connection = *connections[static_cast<size_t>(owner)];
                if (!connection.dropped()) {
                    connection.receive(std::min(deadline, Clock::now() + kReceiveBudget));
                }
                continue;
            }
            const SessionInfoIf::SPtr& session = sessions[static_cast<size_t>(-1 - owner)];
            if (!session->checkAlive()) {
                sessionClosed(*session);
            }
        }
        rethrowListenerError();
    }
};

ConnectionManager::ConnectionManager() : impl_(std::make_unique<Impl>()) {}

ConnectionManager::~ConnectionManager() = default;

// The record is taken by value: that is the public signature callers build against.
IOConnection::WPtr ConnectionManager::forwardOpen(
    const SessionInfoIf::SPtr& session,
    ConnectionParameters parameters,  // NOLINT(performance-unnecessary-value-param)
    bool isLarge) {
    if (!session) {
        throw std::invalid_argument("Forward Open needs a session");
    }
    // Everything the record gets wrong is found here, before any I/O.
    codec::ForwardOpenRequest request = codec::makeForwardOpenRequest(parameters, isLarge);
    const char* const what = isLarge ? "Large Forward Open" : "Forward Open";
    if (request.connectionSerialNumber == 0) {
        request.connectionSerialNumber = freshSerialNumber();
    }
    if (request.t2oConnectionId == 0) {
        request.t2oConnectionId = freshConnectionId();
    }
    // Bound before the request: a busy port fails without opening anything on the device.
    net::UdpSocket socket = net::UdpSocket::bind(parameters.t2oPort);

    std::vector<uint8_t> storage;
    codec::UnconnectedReply unconnected;
    const codec::CipReply reply =
        exchangeUnconnected(*session, what, codec::encodeForwardOpenRequest(request),
                            codec::SocketAddress{parameters.t2oPort, 0},
                            isLarge ? codec::kServiceLargeForwardOpen : codec::kServiceForwardOpen,
                            storage, unconnected);
    if (reply.generalStatus != codec::kGeneralStatusSuccess) {
        throw CipError(codec::describeCipError(std::string(what) + " refused", reply.generalStatus,
                                               reply.additionalStatus),
                       reply.generalStatus, reply.additionalStatus);
    }
    ConnectionSettings settings;
    const codec::DecodeResult result =
        codec::decodeForwardOpenReplyData(reply.data, settings.reply);
    if (!result.ok()) {
        throw std::runtime_error(std::string("malformed Forward Open reply: ") + result.reason);
    }
    if (settings.reply.connectionSerialNumber != request.connectionSerialNumber ||
        settings.reply.originatorVendorId != request.originatorVendorId ||
        settings.reply.originatorSerialNumber != request.originatorSerialNumber) {
        throw std::runtime_error("malformed Forward Open reply: it names another connection");
    }
    if (settings.reply.o2tApi == 0 || settings.reply.t2oApi == 0) {
        throw std::runtime_error("malformed Forward Open reply: an actual packet interval of 0");
    }
    settings.request = std::move(request);
    settings.o2tRealTimeFormat = parameters.o2tRealTimeFormat;
    settings.t2oRealTimeFormat = parameters.t2oRealTimeFormat;
    settings.deviceAddress = session->getRemoteAddress();
    settings.o2tAddress = settings.deviceAddress;
    settings.o2tPort = kIoPort;
    if (unconnected.o2tAddress) {
        // Vol. 2, 2-6.3.2: address 0 means the sender's address.
        if (unconnected.o2tAddress->address != 0) {
            settings.o2tAddress = unconnected.o2tAddress->address;
        }
        if (unconnected.o2tAddress->port != 0) {
            settings.o2tPort = unconnected.o2tAddress->port;
        }
    }

    auto connection = std::make_unique<ImplicitConnection>(std::move(settings), std::move(socket),
                                                           session, Clock::now());
    Logger(LogLevel::DEBUG) << "Forward Open accepted: " << connection->describe() << ", API "
                            << connection->settings().reply.o2tApi << "/"
                            << connection->settings().reply.t2oApi << " us, local UDP port "
                            << parameters.t2oPort;
    IOConnection::WPtr handle = connection->handle();
    impl_->connections.push_back(std::move(connection));
    return handle;
}

void ConnectionManager::forwardClose(const SessionInfoIf::SPtr& session,
                                     const IOConnection::WPtr& connection) {
    const IOConnection::SPtr handle = connection.lock();
    if (!handle) {
        return;
    }
    auto found =
        std::find_if(impl_->connections.begin(), impl_->connections.end(),
                     [&](const auto& c) { return c->handle() == handle && !c->dropped(); });
    if (found == impl_->connections.end()) {
        return;  // not one of ours, or already closed
    }
    // Dropped whatever the outcome; kept until the servicing pass ends if we are in one.
    const codec::ForwardOpenRequest opened = (*found)->settings().request;
    const std::string description = (*found)->describe();
    (*found)->markDropped();
    if (!impl_->servicing) {
        impl_->eraseDropped();
    }
    if (!session) {
        throw std::runtime_error("Forward Close needs a session");
    }
    codec::ForwardCloseRequest request;
    request.priorityTimeTick = opened.priorityTimeTick;
    request.timeoutTicks = opened.timeoutTicks;
    request.connectionSerialNumber = opened.connectionSerialNumber;
    request.originatorVendorId = opened.originatorVendorId;
    request.originatorSerialNumber = opened.originatorSerialNumber;
    request.connectionPath = opened.connectionPath;

    std::vector<uint8_t> storage;
    codec::UnconnectedReply unconnected;
    const codec::CipReply reply =
        exchangeUnconnected(*session, "Forward Close", codec::encodeForwardCloseRequest(request),
                            std::nullopt, codec::kServiceForwardClose, storage, unconnected);
    if (reply.generalStatus != codec::kGeneralStatusSuccess) {
        throw CipError(codec::describeCipError("Forward Close refused", reply.generalStatus,
                                               reply.additionalStatus),
                       reply.generalStatus, reply.additionalStatus);
    }
    codec::ForwardCloseReply closed;
    const codec::DecodeResult result = codec::decodeForwardCloseReplyData(reply.data, closed);
    if (!result.ok()) {
        throw std::runtime_error(std::string("malformed Forward Close reply: ") + result.reason);
    }
    Logger(LogLevel::DEBUG) << "Forward Close accepted: " << description;
}

void ConnectionManager::handleConnections(std::chrono::milliseconds duration) {
    if (impl_->servicing) {
        throw std::logic_error("handleConnections called from inside a listener");
    }
    struct Servicing {
        Impl& impl;
        explicit Servicing(Impl& i) : impl(i) { impl.servicing = true; }
        ~Servicing() {
            impl.servicing = false;
            impl.eraseDropped();
        }
        Servicing(const Servicing&) = delete;
        Servicing& operator=(const Servicing&) = delete;
    } servicing(*impl_);

    // The call ends at the first wake-up inside [duration - t, duration + t], t the
    // tolerance: a slice's end shares the wake-up of the T->O packet or the O->T send
    // next to it instead of costing one of its own. When no T->O packet is due within
    // the window (slow or no connections), it ends on the window's multiple of its width
    // on the steady clock instead, where every other idle bridge's slice ends too.
    const Clock::time_point start = Clock::now();
    const Clock::duration tolerance =
        std::min<Clock::duration>(kSliceTolerance, Clock::duration(duration) / 2);
    const Clock::time_point earliest = start + duration - tolerance;
    const bool dataExpected = std::any_of(
        impl_->connections.begin(), impl_->connections.end(),
        [&](const auto& c) { return !c->dropped() && c->t2oInterval() <= 2 * tolerance; });
    const Clock::time_point end =
        dataExpected ? start + duration + tolerance : net::nextMultipleOf(2 * tolerance, earliest);
    do {
        impl_->servicePass(end);
    } while (Clock::now() < earliest);
}

bool ConnectionManager::hasOpenConnections() const {
    return std::any_of(impl_->connections.begin(), impl_->connections.end(),
                       [](const auto& c) { return !c->dropped(); });
}

}  // namespace eipScanner
