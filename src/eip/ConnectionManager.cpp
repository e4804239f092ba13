#include "ConnectionManager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "ConnectionRequests.h"
#include "ImplicitConnection.h"
#include "codec/Encapsulation.h"
#include "net/Deadline.h"
#include "net/SystemError.h"
#include "utils/Logger.h"

namespace eipScanner {

using net::Clock;
using utils::Logger;
using utils::LogLevel;

namespace {

// How far the end of a servicing call may move to meet a wake-up it has anyway (at most
// half the duration): a T->O packet or an O->T send near the end of one slice ends it.
constexpr auto kSliceTolerance = std::chrono::microseconds(500);
// Receiving for one connection goes back to the pass after this long, so that a flood on
// one connection does not hold up the others' O->T schedule.
constexpr auto kReceiveBudget = std::chrono::microseconds(250);

// Sends one unconnected request (SendRRData data) and returns the reply's data.
std::vector<uint8_t> sendUnconnected(SessionInfoIf& session, const std::vector<uint8_t>& data) {
    return session.sendRequest(codec::kCommandSendRRData, data);
}

}  // namespace

// A connection of this manager: its own UDP socket, what reads it, and its session.
struct Managed {
    Managed(ConnectionSettings settings, net::UdpSocket udp, const SessionInfoIf::SPtr& s,
            Clock::time_point openedAt)
        : socket(std::move(udp)),
          connection(std::move(settings), socket, openedAt),
          reader(connection.t2oDatagramSize()),
          session(s) {}

    [[nodiscard]] bool dropped() const noexcept { return connection.dropped(); }

    // Delivers what waits in the socket (see net::DatagramReader::receive).
    void receive(Clock::time_point until, bool readOnce = false) {
        reader.receive(socket, until, readOnce,
                       [this](uint32_t source, std::span<const uint8_t> bytes, bool truncated,
                              Clock::time_point now) {
                           connection.handleDatagram(source, bytes, truncated, now);
                           return !connection.dropped();
                       });
    }

    net::UdpSocket socket;
    ImplicitConnection connection;
    net::DatagramReader reader;
    std::weak_ptr<SessionInfoIf> session;
};

struct ConnectionManager::Impl {
    std::vector<std::unique_ptr<Managed>> connections;
    bool servicing = false;  // inside handleConnections (listeners may call back)

    // Per poll pass, reused: descriptors, and for each which connection (>= 0) or which
    // entry of `sessions` (-1 - index) it belongs to.
    std::vector<pollfd> pollFds;
    std::vector<long> pollOwners;
    std::vector<SessionInfoIf::SPtr> sessions;

    // Closing: what a servicing pass found, closed after the pass's bookkeeping.
    std::exception_ptr listenerError;

    void close(Managed& managed, const char* reason) {
        ImplicitConnection& connection = managed.connection;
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
            Managed& connection = *connections[i];
            if (connection.dropped()) {
                continue;
            }
            SessionInfoIf::SPtr session = connection.session.lock();
            if (!session) {
                close(connection, "its session was released");
                continue;
            }
            pollFds.push_back(pollfd{connection.socket.fd(), POLLIN, 0});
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
            Managed& connection = *connections[i];
            if (connection.dropped()) {
                continue;
            }
            if (connection.reader.hasPending()) {
                // Left over from a listener that threw or from the receive budget.
                connection.receive(std::min(deadline, now + kReceiveBudget));
            }
            connection.connection.sendIfDue(now);
            if (!connection.dropped() && connection.connection.timedOut(now)) {
                // What waits in the socket counts: this thread may have been held up
                // while the device kept sending (also past this call's deadline, and
                // for longer than the receive budget: datagrams read but not yet
                // delivered keep the connection until the next pass delivers them).
                connection.receive(Clock::now() + kReceiveBudget, true);
                if (!connection.dropped() && !connection.reader.hasPending() &&
                    connection.connection.timedOut(Clock::now())) {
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
                wake = std::min(wake, connection->connection.nextWake());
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
                Managed& connection = *connections[static_cast<size_t>(owner)];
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
    const codec::ForwardOpenRequest request = prepareForwardOpen(parameters, isLarge);
    // Bound before the request: a busy port fails without opening anything on the device.
    net::UdpSocket socket = net::UdpSocket::bind(parameters.t2oPort);

    const std::vector<uint8_t> reply =
        sendUnconnected(*session, encodeForwardOpenData(request, parameters.t2oPort));
    ConnectionSettings settings =
        settleForwardOpen(request, parameters, reply, session->getRemoteAddress());

    auto connection =
        std::make_unique<Managed>(std::move(settings), std::move(socket), session, Clock::now());
    const ImplicitConnection& opened = connection->connection;
    Logger(LogLevel::DEBUG) << "Forward Open accepted: " << opened.describe() << ", API "
                            << opened.settings().reply.o2tApi << "/"
                            << opened.settings().reply.t2oApi << " us, local UDP port "
                            << parameters.t2oPort;
    IOConnection::WPtr handle = opened.handle();
    impl_->connections.push_back(std::move(connection));
    return handle;
}

void ConnectionManager::forwardClose(const SessionInfoIf::SPtr& session,
                                     const IOConnection::WPtr& connection) {
    const IOConnection::SPtr handle = connection.lock();
    if (!handle) {
        return;
    }
    auto found = std::find_if(
        impl_->connections.begin(), impl_->connections.end(),
        [&](const auto& c) { return c->connection.handle() == handle && !c->dropped(); });
    if (found == impl_->connections.end()) {
        return;  // not one of ours, or already closed
    }
    // Dropped whatever the outcome. Its UDP port stays open until the device has answered
    // (or the request failed), and until the servicing pass ends if we are in one: the
    // packets the device sends until it takes the close land there, unread, instead of
    // drawing an ICMP port unreachable each.
    const codec::ForwardOpenRequest opened = (*found)->connection.settings().request;
    const std::string description = (*found)->connection.describe();
    (*found)->connection.markDropped();
    struct EraseAfter {
        Impl& impl;
        explicit EraseAfter(Impl& i) : impl(i) {}
        ~EraseAfter() {
            if (!impl.servicing) {
                impl.eraseDropped();
            }
        }
        EraseAfter(const EraseAfter&) = delete;
        EraseAfter& operator=(const EraseAfter&) = delete;
    } eraseAfter(*impl_);
    if (!session) {
        throw std::runtime_error("Forward Close needs a session");
    }
    checkForwardCloseReply(sendUnconnected(*session, encodeForwardCloseData(opened)));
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
    const bool dataExpected =
        std::any_of(impl_->connections.begin(), impl_->connections.end(), [&](const auto& c) {
            return !c->dropped() && c->connection.t2oInterval() <= 2 * tolerance;
        });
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
