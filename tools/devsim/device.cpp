// The device's sockets and its one ppoll loop.
#include "device.h"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <utility>

#include "internal.h"

namespace devsim {

namespace {

volatile std::sig_atomic_t gSignalled = 0;

extern "C" void onSignal(int /*signal*/) {
    gSignalled = 1;
}

}  // namespace

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Fd::reset() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
}

Device::Device(Options options)
    : options_(std::move(options)), refuse_(options_.refuse), batch_(stats_) {}

void Device::listen() {
    sockaddr_in tcp{};
    tcp.sin_family = AF_INET;
    tcp.sin_addr = options_.address;
    tcp.sin_port = htons(options_.tcpPort);
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener_) {
        throw systemError("socket");
    }
    int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&tcp), sizeof tcp) != 0) {
        throw systemError("cannot bind TCP " + endpoint(tcp));
    }
    if (::listen(listener_.get(), 16) != 0) {
        throw systemError("listen");
    }
    socklen_t length = sizeof tcp;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&tcp), &length);
    options_.tcpPort = ntohs(tcp.sin_port);

    sockaddr_in io{};
    io.sin_family = AF_INET;
    io.sin_addr = options_.address;
    io.sin_port = htons(options_.ioPort);
    udp_ = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!udp_) {
        throw systemError("socket");
    }
    int buffer = 4 << 20;
    ::setsockopt(udp_.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(udp_.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    const int stamps = 1;  // kernel arrival times for the O->T watchdog
    ::setsockopt(udp_.get(), SOL_SOCKET, SO_TIMESTAMPNS, &stamps, sizeof stamps);
    if (::bind(udp_.get(), reinterpret_cast<sockaddr*>(&io), sizeof io) != 0) {
        throw systemError("cannot bind UDP " + endpoint(io));
    }
    length = sizeof io;
    ::getsockname(udp_.get(), reinterpret_cast<sockaddr*>(&io), &length);
    options_.ioPort = ntohs(io.sin_port);
    batch_.setSocket(udp_.get());

    if (!options_.noUdpIdentity) {
        sockaddr_in identity{};
        identity.sin_family = AF_INET;
        identity.sin_addr = options_.address;
        identity.sin_port = htons(options_.udpPort);
        identityUdp_ = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!identityUdp_ || ::bind(identityUdp_.get(), reinterpret_cast<sockaddr*>(&identity),
                                    sizeof identity) != 0) {
            if (options_.udpPortGiven) {
                throw systemError("cannot bind UDP " + endpoint(identity));
            }
            std::fprintf(stderr, "morvalin-devsim: UDP %s is taken: no ListIdentity on UDP\n",
                         endpoint(identity).c_str());
            identityUdp_.reset();
        }
    }
    if (identityUdp_) {
        sockaddr_in identity{};
        length = sizeof identity;
        ::getsockname(identityUdp_.get(), reinterpret_cast<sockaddr*>(&identity), &length);
        options_.udpPort = ntohs(identity.sin_port);
        if (options_.identity.port == 0) {
            options_.identity.port = options_.tcpPort;
        }
        if (options_.broadcast) {
            // Several devices share the broadcast address and port, as devices on one
            // network share theirs: each gets its own copy of a broadcast request.
            sockaddr_in broadcast = identity;
            broadcast.sin_addr = *options_.broadcast;
            broadcastUdp_ = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            ::setsockopt(broadcastUdp_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (!broadcastUdp_ ||
                ::bind(broadcastUdp_.get(), reinterpret_cast<sockaddr*>(&broadcast),
                       sizeof broadcast) != 0) {
                throw systemError("cannot bind UDP " + endpoint(broadcast));
            }
        }
    }
    if (!options_.serialGiven) {
        options_.identity.serial = ntohl(options_.address.s_addr);  // distinct per device
    }
}

int Device::run() {
    // SIGTERM and SIGINT are only delivered inside ppoll, so the loop sees them at once.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    sigset_t blocked;
    sigset_t waitMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
    // Sub-millisecond packet intervals need precise wake-ups.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    emit("ready tcp=" + std::to_string(options_.tcpPort) +
         " io=" + std::to_string(options_.ioPort) +
         " udp=" + (identityUdp_ ? std::to_string(options_.udpPort) : std::string("off")));

    std::vector<pollfd> fds;
    std::vector<uint64_t> fdSessions;
    constexpr size_t kFixedFds = 6;  // listener, I/O, stdin, stdout, identity, broadcast
    while (!quit_ && gSignalled == 0) {
        auto now = Clock::now();
        // Requests whose delayed turn has come.
        for (auto& [id, s] : sessions_) {
            while (!s.delayed.empty() && s.delayed.front().due <= now && !s.closeAfterFlush) {
                auto message = std::move(s.delayed.front().message);
                s.delayed.pop_front();
                handleMessage(s, message);
            }
        }
        // Replies first: a Forward Open's reply leaves before the first T->O packet of its
        // connection, as on real devices, even when this loop was held off the CPU.
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            auto current = it++;
            Session& s = current->second;
            if (!s.held.empty() && now >= s.holdUntil) {
                s.out.insert(s.out.end(), s.held.begin(), s.held.end());
                s.held.clear();
            }
            if (!s.out.empty()) {
                writeSession(s);
            }
            if (s.closeAfterFlush && s.out.empty() && s.held.empty()) {
                closeSession(current->first, false, s.closeReason);
            }
        }
        produce(now);
        sendDueIdentities(now);
        checkTimeouts(now);
        closeInactiveSessions(now);

        fds.clear();
        fdSessions.clear();
        fds.push_back({listener_.get(), POLLIN, 0});
        fds.push_back({udp_.get(), POLLIN, 0});
        fds.push_back({stdinOpen_ ? STDIN_FILENO : -1, POLLIN, 0});
        fds.push_back({controlOut_.empty() ? -1 : STDOUT_FILENO, POLLOUT, 0});
        fds.push_back({identityUdp_ ? identityUdp_.get() : -1, POLLIN, 0});
        fds.push_back({broadcastUdp_ ? broadcastUdp_.get() : -1, POLLIN, 0});
        for (auto& [id, s] : sessions_) {
            short events = s.closeAfterFlush ? 0 : POLLIN;
            if (!s.out.empty()) {
                events = static_cast<short>(events | POLLOUT);
            }
            fds.push_back({s.fd.get(), events, 0});
            fdSessions.push_back(id);
        }
        auto wake = nextWake(now);
        auto wait = std::max(wake - Clock::now(), Clock::duration::zero());
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
        timespec timeout{
            static_cast<time_t>(seconds.count()),
            static_cast<long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(wait - seconds).count())};
        int ready = ::ppoll(fds.data(), fds.size(), &timeout, &waitMask);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            emit("error ppoll: " + errnoText(errno));
            return 1;
        }
        if (ready == 0) {
            continue;
        }
        if (fds[3].revents != 0) {
            flushControl(0);
        }
        if (fds[2].revents != 0) {
            readControl();
        }
        if (fds[1].revents & POLLIN) {
            receiveDatagrams();
        }
        if (fds[0].revents & POLLIN) {
            acceptSessions();
        }
        if (fds[4].revents & POLLIN) {
            receiveIdentityRequests(identityUdp_.get());
        }
        if (fds[5].revents & POLLIN) {
            receiveIdentityRequests(broadcastUdp_.get());
        }
        for (size_t i = 0; i < fdSessions.size(); ++i) {
            auto it = sessions_.find(fdSessions[i]);
            if (it == sessions_.end() || fds[i + kFixedFds].revents == 0) {
                continue;
            }
            short revents = fds[i + kFixedFds].revents;
            if (revents & (POLLIN | POLLHUP | POLLERR)) {
                readSession(it->second);
                it = sessions_.find(fdSessions[i]);
                if (it == sessions_.end()) {
                    continue;
                }
            }
            if (revents & POLLOUT) {
                writeSession(it->second);
            }
        }
    }
    // Quit: close every session (FIN) and stop producing.
    while (!sessions_.empty()) {
        closeSession(sessions_.begin()->first, false, "quit");
    }
    flushControl(2000);
    return 0;
}

Clock::time_point Device::nextWake(Clock::time_point now) const {
    auto wake = now + std::chrono::seconds(1);
    for (const auto& pending : pendingIdentity_) {
        wake = std::min(wake, pending.due);
    }
    for (const auto& [id, c] : connections_) {
        if (c.burstPending > 0) {
            return now;
        }
        if (!paused_ && c.nextDue < c.produceUntil) {
            wake = std::min(wake, c.nextDue);
        }
        wake = std::min(wake, c.lastO2T + c.o2tTimeout);
    }
    for (const auto& [id, s] : sessions_) {
        if (!s.delayed.empty()) {
            wake = std::min(wake, s.delayed.front().due);
        }
        if (!s.held.empty()) {
            wake = std::min(wake, s.holdUntil);
        }
        if (options_.inactivityTimeout.count() != 0) {
            wake = std::min(wake, s.lastActivity + options_.inactivityTimeout);
        }
    }
    return wake;
}

}  // namespace devsim
