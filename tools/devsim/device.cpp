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
#include <utility>

#include "internal.h"

namespace devsim {

namespace {

volatile std::sig_atomic_t gSignalled = 0;

extern "C" void onSignal(int /*signal*/) {
    gSignalled = 1;
}

<<<<<<< HEAD
// Bounds on what a peer can make us hold.
constexpr size_t kMaxEncapData = 4096;          // larger requests are refused and closed
constexpr size_t kMaxOutput = 1 << 20;          // unsent reply bytes per session
constexpr size_t kMaxDelayed = 64;              // requests waiting for their delayed reply
constexpr size_t kMaxSessions = 128;            // further TCP connections are closed at once
constexpr size_t kMaxConnections = 4096;        // further Forward Opens get 0x0113
constexpr size_t kMaxControlLine = 4096;        // longest accepted control command
constexpr size_t kMaxControlOutput = 64 << 20;  // queued stdout lines
constexpr unsigned kCatchUpPerWake = 64;        // packets per connection per loop turn
constexpr uint64_t kMaxCommandCount = 1000000;  // n of malformed/spoof/burst
constexpr uint64_t kMaxBurstPending = 100000000;
constexpr auto kMaxBacklog = std::chrono::milliseconds(20);  // beyond this, skip, don't catch up

std::string hex(uint32_t v, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", width, v);
    return text;
}

std::string hexBytes(wire::Bytes b) {
    std::string s;
    char text[4];
    for (uint8_t byte : b) {
        std::snprintf(text, sizeof text, "%02x", byte);
        s += text;
    }
    return s;
}

std::string endpoint(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

std::string errnoText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + errnoText(errno));
}

}  // namespace

std::optional<uint64_t> parseNumber(const std::string& text, uint64_t max) {
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v > max) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(v);
}

// ---- Options ---------------------------------------------------------------------------

std::optional<Options> parseOptions(int argc, char** argv, std::string& error) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (i + 1 >= argc) {
            error = "missing value for " + name;
            return std::nullopt;
        }
        std::string value = argv[++i];
        auto number = [&](uint64_t max) {
            auto v = parseNumber(value, max);
            if (!v) {
                error.assign("invalid value for ").append(name).append(": ").append(value);
            }
            return v;
        };
        if (name == "--address") {
            if (inet_pton(AF_INET, value.c_str(), &o.address) != 1) {
                error = "invalid IPv4 address: " + value;
                return std::nullopt;
            }
        } else if (name == "--tcp-port" || name == "--io-port") {
            auto v = number(0xFFFF);
            if (!v) {
                return std::nullopt;
            }
            (name == "--tcp-port" ? o.tcpPort : o.ioPort) = static_cast<uint16_t>(*v);
        } else if (name == "--config-assembly" || name == "--o2t-assembly" ||
                   name == "--t2o-assembly") {
            auto v = number(0xFFFFFFFF);
            if (!v) {
                return std::nullopt;
            }
            auto& field = name == "--config-assembly" ? o.configAssembly
                          : name == "--o2t-assembly"  ? o.o2tAssembly
                                                      : o.t2oAssembly;
            field = static_cast<uint32_t>(*v);
        } else if (name == "--t2o-size") {
            auto v = number(0x1FF - 2);
            if (!v) {
                return std::nullopt;
            }
            o.t2oSize = static_cast<uint16_t>(*v);
        } else if (name == "--o2t-size") {
            auto v = number(0x1FF - 6);
            if (!v) {
                return std::nullopt;
            }
            o.o2tSize = static_cast<uint16_t>(*v);
        } else if (name == "--refuse") {
            auto v = number(0xFFFF);
            if (!v) {
                return std::nullopt;
            }
            o.refuse = static_cast<uint16_t>(*v);
        } else if (name == "--api-us") {
            auto v = number(0xFFFFFFFF);
            if (!v || *v == 0) {
                error = "invalid value for --api-us: " + value;
                return std::nullopt;
            }
            o.apiUs = static_cast<uint32_t>(*v);
        } else if (name == "--pattern") {
            if (value != "counter" && value != "stamped") {
                error = "invalid value for --pattern: " + value;
                return std::nullopt;
            }
            o.stamped = value == "stamped";
        } else {
            error = "unknown option " + name;
            return std::nullopt;
        }
    }
    return o;
}

// ---- Fd --------------------------------------------------------------------------------

=======
}  // namespace

>>>>>>> main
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

Device::Device(Options options) : options_(options), refuse_(options_.refuse), batch_(stats_) {}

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
    if (::bind(udp_.get(), reinterpret_cast<sockaddr*>(&io), sizeof io) != 0) {
        throw systemError("cannot bind UDP " + endpoint(io));
    }
    length = sizeof io;
    ::getsockname(udp_.get(), reinterpret_cast<sockaddr*>(&io), &length);
    options_.ioPort = ntohs(io.sin_port);
    batch_.setSocket(udp_.get());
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
         " io=" + std::to_string(options_.ioPort));

    std::vector<pollfd> fds;
    std::vector<uint64_t> fdSessions;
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
        produce(now);
        checkTimeouts(now);
        closeInactiveSessions(now);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            auto current = it++;
            if (!current->second.out.empty()) {
                writeSession(current->second);
            }
            if (current->second.closeAfterFlush && current->second.out.empty()) {
                closeSession(current->first, false, current->second.closeReason);
            }
        }

        fds.clear();
        fdSessions.clear();
        fds.push_back({listener_.get(), POLLIN, 0});
        fds.push_back({udp_.get(), POLLIN, 0});
        fds.push_back({stdinOpen_ ? STDIN_FILENO : -1, POLLIN, 0});
        fds.push_back({controlOut_.empty() ? -1 : STDOUT_FILENO, POLLOUT, 0});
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
        for (size_t i = 0; i < fdSessions.size(); ++i) {
            auto it = sessions_.find(fdSessions[i]);
            if (it == sessions_.end() || fds[i + 4].revents == 0) {
                continue;
            }
            short revents = fds[i + 4].revents;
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
    for (const auto& [id, c] : connections_) {
        if (c.burstPending > 0) {
            return now;
        }
        if (!paused_) {
            wake = std::min(wake, c.nextDue);
        }
        wake = std::min(wake, c.lastO2T + c.o2tTimeout);
    }
    for (const auto& [id, s] : sessions_) {
        if (!s.delayed.empty()) {
            wake = std::min(wake, s.delayed.front().due);
        }
        if (options_.inactivityTimeout.count() != 0) {
            wake = std::min(wake, s.lastActivity + options_.inactivityTimeout);
        }
    }
    return wake;
}

<<<<<<< HEAD
// ---- Transport -------------------------------------------------------------------------

void Device::acceptSessions() {
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        Fd fd(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                        SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            return;
        }
        if (sessions_.size() >= kMaxSessions || peer.sin_family != AF_INET) {
            continue;
        }
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Session s;
        s.id = nextSessionId_++;
        s.fd = std::move(fd);
        s.peer = peer;
        sessions_.emplace(s.id, std::move(s));
    }
}

void Device::readSession(Session& s) {
    std::array<uint8_t, 8192> buffer;
    const uint64_t id = s.id;
    for (int round = 0; round < 8; ++round) {  // bounded, so one peer cannot starve the rest
        ssize_t n = ::recv(s.fd.get(), buffer.data(), buffer.size(), 0);
        if (n == 0) {
            closeSession(id, false, "peer closed");
            return;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return;
            }
            closeSession(id, false, errnoText(errno));
            return;
        }
        s.in.insert(s.in.end(), buffer.begin(), buffer.begin() + n);
        // Split the stream into encapsulation messages; a message may arrive in pieces.
        size_t used = 0;
        while (s.in.size() - used >= wire::kEncapHeaderSize && !s.closeAfterFlush) {
            auto header = wire::decodeEncapHeader(wire::Bytes(s.in).subspan(used));
            if (header->length > kMaxEncapData) {
                reply(s, *header, wire::encap_status::kInvalidLength);
                s.closeAfterFlush = true;
                break;
            }
            size_t total = wire::kEncapHeaderSize + header->length;
            if (s.in.size() - used < total) {
                break;
            }
            std::vector<uint8_t> message(s.in.begin() + static_cast<std::ptrdiff_t>(used),
                                         s.in.begin() + static_cast<std::ptrdiff_t>(used + total));
            used += total;
            dispatch(s, std::move(message));
        }
        s.in.erase(s.in.begin(), s.in.begin() + static_cast<std::ptrdiff_t>(used));
        if (s.closeAfterFlush) {
            s.in.clear();
            return;
        }
    }
}

void Device::writeSession(Session& s) {
    while (!s.out.empty()) {
        ssize_t n = ::send(s.fd.get(), s.out.data(), s.out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                s.out.clear();
                s.closeAfterFlush = true;
            }
            return;
        }
        s.out.erase(s.out.begin(), s.out.begin() + n);
    }
}

void Device::closeSession(uint64_t id, bool reset, const std::string& reason) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) {
        return;
    }
    Session& s = it->second;
    if (reset) {
        linger l{1, 0};  // close with RST
        ::setsockopt(s.fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else if (!s.out.empty()) {
        writeSession(s);  // best effort: what fits in the socket goes before the FIN
    }
    size_t before = connections_.size();
    dropConnectionsOf(id);
    if (s.handle != 0) {
        emit("event session-closed handle=" + hex(s.handle, 8) + " peer=" + endpoint(s.peer) +
             " connections=" + std::to_string(before - connections_.size()) + " reason=" + reason);
    }
    sessions_.erase(it);
}

void Device::dropConnectionsOf(uint64_t sessionId) {
    std::erase_if(connections_,
                  [&](const auto& entry) { return entry.second.sessionId == sessionId; });
}

void Device::receiveDatagrams() {
    constexpr size_t kBatch = 32;
    constexpr size_t kSize = 1024;
    std::vector<uint8_t> buffers(kBatch * kSize);
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> iov{};
    // Bounded per loop turn so that production and sessions get their share.
    for (int round = 0; round < 32; ++round) {
        for (size_t i = 0; i < kBatch; ++i) {
            iov[i] = iovec{buffers.data() + i * kSize, kSize};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &iov[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        int n = ::recvmmsg(udp_.get(), messages.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) {
            return;
        }
        auto now = Clock::now();
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            if (messages[i].msg_hdr.msg_flags & MSG_TRUNC) {
                ++stats_.o2tBad;
                continue;
            }
            handleO2T(wire::Bytes(buffers.data() + i * kSize, messages[i].msg_len), now);
        }
        if (static_cast<size_t>(n) < kBatch) {
            return;
        }
    }
}

void Device::readControl() {
    std::array<char, 4096> buffer;
    ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    if (n <= 0) {
        stdinOpen_ = false;
        quit_ = true;  // EOF on stdin: same as quit
        return;
    }
    controlBuffer_.append(buffer.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
        size_t end = controlBuffer_.find('\n', start);
        if (end == std::string::npos) {
            break;
        }
        std::string line = controlBuffer_.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        command(line);
    }
    controlBuffer_.erase(0, start);
    if (controlBuffer_.size() > kMaxControlLine) {
        controlBuffer_.clear();
        emit("error command too long");
    }
}

// ---- Encapsulation and CIP -------------------------------------------------------------

void Device::dispatch(Session& s, std::vector<uint8_t> message) {
    if (delay_.count() > 0 || !s.delayed.empty()) {
        if (s.delayed.size() >= kMaxDelayed) {
            s.closeAfterFlush = true;
            return;
        }
        s.delayed.push_back({Clock::now() + delay_, std::move(message)});
        return;
    }
    handleMessage(s, message);
}

void Device::reply(Session& s, const wire::EncapHeader& request, uint32_t status,
                   wire::Bytes data) {
    wire::EncapHeader h = request;
    h.status = status;
    h.session = s.handle != 0 ? s.handle : request.session;
    h.options = 0;
    if (s.out.size() > kMaxOutput) {
        s.closeAfterFlush = true;  // the peer does not read its replies
        return;
    }
    wire::encodeEncap(s.out, h, data);
}

void Device::handleMessage(Session& s, const std::vector<uint8_t>& message) {
    auto header = wire::decodeEncapHeader(message);
    if (!header) {
        return;
    }
    wire::Bytes data = wire::Bytes(message).subspan(wire::kEncapHeaderSize);
    switch (header->command) {
        case wire::command::kNop:
            return;  // no reply (CIP Vol. 2, 2-4.1)
        case wire::command::kRegisterSession: {
            wire::Reader r(data);
            uint16_t version = 0;
            uint16_t flags = 0;
            if (!r.u16(version) || !r.u16(flags) || r.remaining() != 0) {
                reply(s, *header, wire::encap_status::kInvalidLength);
                return;
            }
            if (version != 1) {
                // Answer with the version we support (CIP Vol. 2, 2-4.4.2).
                std::vector<uint8_t> supported;
                wire::Writer w(supported);
                w.u16(1);
                w.u16(0);
                wire::EncapHeader h = *header;
                h.session = 0;
                h.status = wire::encap_status::kUnsupportedProtocol;
                if (s.out.size() <= kMaxOutput) {
                    wire::encodeEncap(s.out, h, supported);
                }
                return;
            }
            if (s.handle != 0) {
                reply(s, *header, wire::encap_status::kInvalidCommand);
                return;
            }
            s.handle = nextHandle_++;
            reply(s, *header, wire::encap_status::kSuccess, data);
            emit("event session-open handle=" + hex(s.handle, 8) + " peer=" + endpoint(s.peer));
            return;
        }
        case wire::command::kUnRegisterSession:
            // The target closes the TCP connection (CIP Vol. 2, 2-4.5); done by the loop.
            if (s.handle != 0 && header->session == s.handle) {
                s.closeAfterFlush = true;
                s.closeReason = "unregistered";
            }
            return;
        case wire::command::kSendRRData:
            handleSendRRData(s, *header, data);
            return;
        default:
            reply(s, *header, wire::encap_status::kInvalidCommand);
            return;
    }
}

void Device::handleSendRRData(Session& s, const wire::EncapHeader& h, wire::Bytes data) {
    if (s.handle == 0 || h.session != s.handle) {
        reply(s, h, wire::encap_status::kInvalidSession);
        return;
    }
    auto rr = wire::decodeRRData(data);
    const wire::CpfItem* request = rr ? rr->cpf.find(wire::item::kUnconnectedData) : nullptr;
    if (!rr || rr->cpf.count < 2 || rr->cpf.items[0].type != wire::item::kNullAddress ||
        !rr->cpf.items[0].data.empty() || request == nullptr) {
        reply(s, h, wire::encap_status::kIncorrectData);
        return;
    }
    auto mr = wire::decodeMrRequest(request->data);
    std::vector<uint8_t> mrReply;
    wire::Writer w(mrReply);
    bool opened = false;
    if (!mr) {
        uint8_t svc = request->data.empty() ? 0 : request->data[0];
        wire::encodeMrReplyHeader(w, svc, wire::general_status::kPathSegmentError, {});
    } else if (!wire::isConnectionManagerPath(mr->path)) {
        wire::encodeMrReplyHeader(w, mr->service, wire::general_status::kPathDestinationUnknown,
                                  {});
    } else if (mr->service == wire::service::kForwardOpen) {
        mrReply = forwardOpen(s, rr->cpf, mr->data, opened);
    } else if (mr->service == wire::service::kForwardClose) {
        mrReply = forwardClose(mr->data);
    } else {
        wire::encodeMrReplyHeader(w, mr->service, wire::general_status::kServiceNotSupported, {});
    }

    std::vector<uint8_t> body;
    wire::Writer b(body);
    b.u32(0);  // interface handle
    b.u16(0);  // timeout
    b.u16(opened ? 3 : 2);
    b.u16(wire::item::kNullAddress);
    b.u16(0);
    b.u16(wire::item::kUnconnectedData);
    b.u16(static_cast<uint16_t>(mrReply.size()));
    b.bytes(mrReply);
    if (opened) {
        // Where the originator sends O->T data: our I/O port, address 0 = this host.
        wire::encodeSocketAddressItem(b, wire::item::kSockaddrO2T, {options_.ioPort, 0});
    }
    reply(s, h, wire::encap_status::kSuccess, body);
}

std::vector<uint8_t> Device::refuseOpen(const wire::ForwardOpen& f, uint16_t extended,
                                        std::optional<uint16_t> second) {
    ++stats_.refused;
    emit("event forward-open-refused status=" + hex(extended, 4) + " serial=" + hex(f.serial, 4));
    std::vector<uint8_t> out;
    wire::Writer w(out);
    wire::encodeConnectionFailure(w, wire::service::kForwardOpen, extended, second, f.serial,
                                  f.vendor, f.originatorSerial);
    return out;
}

std::vector<uint8_t> Device::forwardOpen(Session& s, const wire::Cpf& cpf, wire::Bytes data,
                                         bool& success) {
    using namespace wire::extended_status;
    success = false;
    wire::DecodeError error = wire::DecodeError::kNone;
    auto f = wire::decodeForwardOpen(data, error);
    if (!f) {
        ++stats_.refused;
        std::vector<uint8_t> out;
        wire::Writer w(out);
        wire::encodeMrReplyHeader(w, wire::service::kForwardOpen,
                                  error == wire::DecodeError::kTooMuchData
                                      ? wire::general_status::kTooMuchData
                                      : wire::general_status::kNotEnoughData,
                                  {});
        return out;
    }
    if (refuse_) {
        return refuseOpen(*f, *refuse_);
    }
    for (const auto& [id, c] : connections_) {
        if (c.serial == f->serial && c.vendor == f->vendor &&
            c.originatorSerial == f->originatorSerial) {
            return refuseOpen(*f, kConnectionInUse);
        }
    }
    if (f->transport != 0x01) {
        return refuseOpen(*f, kTransportNotSupported);
    }
    if (wire::ncpType(f->o2tParams) != wire::kNcpTypePointToPoint ||
        wire::ncpType(f->t2oParams) != wire::kNcpTypePointToPoint) {
        return refuseOpen(*f, kInvalidNetworkParameter);
    }
    if (f->o2tRpi == 0 || f->t2oRpi == 0) {
        return refuseOpen(*f, kRpiNotSupported);
    }
    auto path = wire::decodeConnectionPath(f->path);
    if (!path || path->classId != 0x04 ||
        (options_.configAssembly && path->configInstance != *options_.configAssembly) ||
        (options_.o2tAssembly && path->o2tPoint != *options_.o2tAssembly) ||
        (options_.t2oAssembly && path->t2oPoint != *options_.t2oAssembly)) {
        return refuseOpen(*f, kInvalidSegment);
    }
    // Sizes on the wire count the 2-byte sequence count, and for O->T the run/idle header.
    const uint16_t o2tExpected = static_cast<uint16_t>(6 + options_.o2tSize.value_or(0));
    if (wire::ncpSize(f->o2tParams) != o2tExpected) {
        return refuseOpen(*f, kInvalidO2TSize, o2tExpected);
    }
    const uint16_t t2oRequested = wire::ncpSize(f->t2oParams);
    if (options_.t2oSize ? t2oRequested != *options_.t2oSize + 2 : t2oRequested < 2) {
        return refuseOpen(*f, kInvalidConnectionSize,
                          static_cast<uint16_t>(options_.t2oSize.value_or(0) + 2));
    }
    uint16_t t2oPort = 2222;
    if (const wire::CpfItem* item = cpf.find(wire::item::kSockaddrT2O)) {
        auto address = wire::decodeSocketAddress(item->data);
        if (!address || address->port == 0) {
            return refuseOpen(*f, kInvalidNetworkParameter);
        }
        t2oPort = address->port;
    }
    if (connections_.size() >= kMaxConnections) {
        return refuseOpen(*f, kOutOfConnections);
    }
    while (connections_.count(nextO2TId_) != 0 || nextO2TId_ == 0) {
        ++nextO2TId_;
    }

    Connection c;
    c.sessionId = s.id;
    c.o2tId = nextO2TId_++;
    c.t2oId = f->t2oId;  // point-to-point: the originator's choice (CIP Vol. 1, 3-5.4.1.1)
    c.serial = f->serial;
    c.vendor = f->vendor;
    c.originatorSerial = f->originatorSerial;
    c.destination = s.peer;
    c.destination.sin_port = htons(t2oPort);
    c.t2oSize = static_cast<uint16_t>(t2oRequested - 2);
    c.o2tLength = wire::ncpSize(f->o2tParams);
    const uint32_t t2oApi = options_.apiUs.value_or(f->t2oRpi);
    const uint32_t o2tApi = options_.apiUs.value_or(f->o2tRpi);
    c.t2oApi = std::chrono::microseconds(t2oApi);
    // CIP Vol. 1, 3-4.4.9: time-out = 4 << multiplier times the API (multipliers above 7 are
    // reserved; taken as 7).
    const unsigned multiplier = std::min<unsigned>(f->multiplier, 7);
    c.o2tTimeout = std::chrono::microseconds(uint64_t{4} << multiplier) * uint64_t{o2tApi};
    auto now = Clock::now();
    c.nextDue = now + c.t2oApi;
    c.lastO2T = now;
    c.scratch.resize(c.t2oSize);

    wire::OpenGrant grant{c.o2tId, c.t2oId, o2tApi, t2oApi};
    std::vector<uint8_t> out;
    wire::Writer w(out);
    wire::encodeForwardOpenSuccess(w, *f, grant);
    ++stats_.forwardOpens;
    success = true;
    emit("event forward-open t2o_id=" + hex(c.t2oId, 8) + " o2t_id=" + hex(c.o2tId, 8) +
         " t2o_port=" + std::to_string(t2oPort) + " rpi=" + std::to_string(f->t2oRpi) +
         " o2t_rpi=" + std::to_string(f->o2tRpi) + " api=" + std::to_string(t2oApi) +
         " size=" + std::to_string(c.t2oSize) + " mult=" + std::to_string(f->multiplier) +
         " o2t_params=" + hex(f->o2tParams, 4) + " t2o_params=" + hex(f->t2oParams, 4) +
         " transport=" + hex(f->transport, 2) + " serial=" + hex(f->serial, 4) +
         " vendor=" + hex(f->vendor, 4) + " orig_serial=" + hex(f->originatorSerial, 8) +
         " path=" + hexBytes(f->path));
    connections_.emplace(c.o2tId, std::move(c));
    return out;
}

std::vector<uint8_t> Device::forwardClose(wire::Bytes data) {
    std::vector<uint8_t> out;
    wire::Writer w(out);
    wire::DecodeError error = wire::DecodeError::kNone;
    auto f = wire::decodeForwardClose(data, error);
    if (!f) {
        wire::encodeMrReplyHeader(w, wire::service::kForwardClose,
                                  error == wire::DecodeError::kTooMuchData
                                      ? wire::general_status::kTooMuchData
                                      : wire::general_status::kNotEnoughData,
                                  {});
        return out;
    }
    auto it = std::find_if(connections_.begin(), connections_.end(), [&](const auto& entry) {
        const Connection& c = entry.second;
        return c.serial == f->serial && c.vendor == f->vendor &&
               c.originatorSerial == f->originatorSerial;
    });
    if (it == connections_.end()) {
        emit("event forward-close-unknown serial=" + hex(f->serial, 4));
        wire::encodeConnectionFailure(w, wire::service::kForwardClose,
                                      wire::extended_status::kConnectionNotFound, std::nullopt,
                                      f->serial, f->vendor, f->originatorSerial);
        return out;
    }
    emit("event forward-close t2o_id=" + hex(it->second.t2oId, 8) + " o2t_id=" +
         hex(it->second.o2tId, 8) + " serial=" + hex(f->serial, 4) + " path=" + hexBytes(f->path));
    connections_.erase(it);
    ++stats_.forwardCloses;
    wire::encodeForwardCloseSuccess(w, *f);
    return out;
}

// ---- I/O -------------------------------------------------------------------------------

void Device::sendPacket(Connection& c) {
    ++c.packetNumber;
    if (options_.stamped) {
        const auto sent =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
        wire::fillStamped(c.scratch, c.packetNumber, c.o2tId, static_cast<uint64_t>(sent.count()));
    } else {
        wire::fillPattern(c.scratch, c.packetNumber);
    }
    std::span<uint8_t> slot = batch_.slot();
    size_t length = wire::encodeIoDatagram(
        slot, c.t2oId, c.packetNumber, static_cast<uint16_t>(c.packetNumber & 0xFFFFu), c.scratch);
    batch_.commit(length, c.destination);
}

void Device::produce(Clock::time_point now) {
    for (auto& [id, c] : connections_) {
        if (!paused_) {
            unsigned sent = 0;
            while (c.nextDue <= now && sent < kCatchUpPerWake) {
                sendPacket(c);
                c.nextDue += c.t2oApi;
                ++sent;
            }
            if (now - c.nextDue > kMaxBacklog) {
                c.nextDue = now + c.t2oApi;
            }
        }
        uint64_t burst = std::min<uint64_t>(c.burstPending, batch_.kCapacity);
        for (uint64_t i = 0; i < burst; ++i) {
            sendPacket(c);
        }
        c.burstPending -= burst;
    }
    batch_.flush();
}

void Device::checkTimeouts(Clock::time_point now) {
    for (auto it = connections_.begin(); it != connections_.end();) {
        const Connection& c = it->second;
        if (now - c.lastO2T <= c.o2tTimeout) {
            ++it;
            continue;
        }
        ++stats_.o2tTimeouts;
        emit("event o2t-timeout t2o_id=" + hex(c.t2oId, 8) + " o2t_id=" + hex(c.o2tId, 8) +
             " o2t_received=" + std::to_string(stats_.o2tReceived));
        it = connections_.erase(it);
    }
}

void Device::handleO2T(wire::Bytes datagram, Clock::time_point now) {
    auto d = wire::decodeIoDatagram(datagram);
    auto it = d ? connections_.find(d->connectionId) : connections_.end();
    if (it == connections_.end()) {
        ++stats_.o2tBad;
        return;
    }
    Connection& c = it->second;
    if (d->connectedData.size() != c.o2tLength ||
        (c.haveO2TSequence && !wire::seqNewer(d->encapSequence, c.lastO2TSequence))) {
        ++stats_.o2tBad;
        return;
    }
    // CIP sequence count, then the 32-bit run/idle header (bit 0: run); both states are
    // valid traffic and keep the connection alive.
    wire::Reader r(d->connectedData);
    uint16_t cipSequence = 0;
    uint32_t runIdle = 0;
    if (!r.u16(cipSequence) || !r.u32(runIdle)) {
        ++stats_.o2tBad;
        return;
    }
    c.haveO2TSequence = true;
    c.lastO2TSequence = d->encapSequence;
    c.lastO2T = now;
    ++stats_.o2tReceived;
}

// ---- Control interface -----------------------------------------------------------------

void Device::emit(const std::string& line) {
    if (controlOut_.size() > kMaxControlOutput) {
        return;  // nobody reads: drop, don't grow
    }
    controlOut_ += line;
    controlOut_ += '\n';
    flushControl(0);
}

void Device::flushControl(int timeoutMs) {
    // Without O_NONBLOCK (stdout may be shared): a write of at most PIPE_BUF bytes after
    // POLLOUT does not block on a pipe.
    while (!controlOut_.empty()) {
        pollfd p{STDOUT_FILENO, POLLOUT, 0};
        int ready = ::poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return;
        }
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            controlOut_.clear();  // the reader has gone
            return;
        }
        ssize_t n = ::write(STDOUT_FILENO, controlOut_.data(),
                            std::min<size_t>(controlOut_.size(), PIPE_BUF));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            controlOut_.clear();
            return;
        }
        controlOut_.erase(0, static_cast<size_t>(n));
    }
}

std::string Device::statsJson() const {
    size_t registered = static_cast<size_t>(std::count_if(
        sessions_.begin(), sessions_.end(), [](const auto& e) { return e.second.handle != 0; }));
    return "{\"sessions\":" + std::to_string(registered) +
           ",\"connections\":" + std::to_string(connections_.size()) +
           ",\"forward_opens\":" + std::to_string(stats_.forwardOpens) +
           ",\"forward_closes\":" + std::to_string(stats_.forwardCloses) +
           ",\"refused\":" + std::to_string(stats_.refused) +
           ",\"t2o_sent\":" + std::to_string(stats_.t2oSent) +
           ",\"o2t_received\":" + std::to_string(stats_.o2tReceived) +
           ",\"o2t_bad\":" + std::to_string(stats_.o2tBad) +
           ",\"o2t_timeouts\":" + std::to_string(stats_.o2tTimeouts) + "}";
}

void Device::command(const std::string& line) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t start = line.find_first_not_of(" \t", pos);
        if (start == std::string::npos) {
            break;
        }
        size_t end = line.find_first_of(" \t", start);
        if (end == std::string::npos) {
            end = line.size();
        }
        words.push_back(line.substr(start, end - start));
        pos = end;
    }
    if (words.empty()) {
        return;
    }
    const std::string& verb = words[0];
    auto argument = [&](uint64_t max) -> std::optional<uint64_t> {
        if (words.size() != 2) {
            return std::nullopt;
        }
        return parseNumber(words[1], max);
    };
    auto usage = [&](const char* text) { emit(std::string("error usage: ") + text); };

    if (verb == "pause" || verb == "resume") {
        bool resume = verb == "resume";
        if (resume && paused_) {
            auto now = Clock::now();
            for (auto& [id, c] : connections_) {
                c.nextDue = now;  // no catch-up of the pause
            }
        }
        paused_ = !resume;
        emit("ok");
    } else if (verb == "close-tcp" || verb == "reset-tcp") {
        while (!sessions_.empty()) {
            closeSession(sessions_.begin()->first, verb == "reset-tcp",
                         verb == "reset-tcp" ? "reset" : "closed");
        }
        emit("ok");
    } else if (verb == "refuse") {
        if (words.size() == 2 && words[1] == "off") {
            refuse_.reset();
            emit("ok");
        } else if (auto status = argument(0xFFFF)) {
            refuse_ = static_cast<uint16_t>(*status);
            emit("ok");
        } else {
            usage("refuse <status>|off");
        }
    } else if (verb == "delay") {
        if (auto ms = argument(600000)) {
            delay_ = std::chrono::milliseconds(*ms);
            emit("ok");
        } else {
            usage("delay <ms>");
        }
    } else if (verb == "malformed") {
        auto n = argument(kMaxCommandCount);
        if (!n) {
            return usage("malformed <n>");
        }
        for (auto& [id, c] : connections_) {
            for (uint64_t i = 0; i < *n; ++i) {
                // The next, not yet used, sequence number: a receiver that updated its state
                // before validating the whole datagram would drop the next good packet.
                auto bytes =
                    wire::encodeMalformedIo(static_cast<unsigned>(i), c.t2oId, c.packetNumber + 1);
                std::span<uint8_t> slot = batch_.slot();
                std::copy(bytes.begin(), bytes.end(), slot.begin());
                batch_.commit(bytes.size(), c.destination);
            }
        }
        batch_.flush();
        emit("ok");
    } else if (verb == "spoof") {
        auto n = argument(kMaxCommandCount);
        if (!n) {
            return usage("spoof <n>");
        }
        std::vector<uint8_t> data;
        for (auto& [id, c] : connections_) {
            data.resize(c.t2oSize);
            for (uint64_t i = 0; i < *n; ++i) {
                // A connection ID that is not this connection's, with a fresh sequence number.
                wire::fillPattern(data, 0xFFFFFFFFu);
                size_t length = wire::encodeIoDatagram(batch_.slot(), c.t2oId ^ 0xA5A5A5A5u,
                                                       c.packetNumber + 1, 0xFFFF, data);
                batch_.commit(length, c.destination);
            }
            if (c.packetNumber == 0) {
                continue;  // nothing sent yet, so nothing can be stale
            }
            for (uint64_t i = 0; i < *n; ++i) {
                // Replays of recent packets: sequence numbers that are not newer.
                uint32_t back = static_cast<uint32_t>(i % 4);
                uint32_t number = c.packetNumber > back ? c.packetNumber - back : c.packetNumber;
                wire::fillPattern(data, number);
                size_t length = wire::encodeIoDatagram(batch_.slot(), c.t2oId, number,
                                                       static_cast<uint16_t>(number), data);
                batch_.commit(length, c.destination);
            }
        }
        batch_.flush();
        emit("ok");
    } else if (verb == "burst") {
        auto n = argument(kMaxBurstPending);
        if (!n) {
            return usage("burst <n>");
        }
        for (auto& [id, c] : connections_) {
            c.burstPending = std::min(c.burstPending + *n, kMaxBurstPending);
        }
        emit("ok");
    } else if (verb == "stream") {
        openStreams(words);
    } else if (verb == "stats") {
        emit("ok " + statsJson());
    } else if (verb == "quit") {
        emit("ok");
        quit_ = true;
    } else {
        emit("error unknown command: " + verb);
    }
}

=======
>>>>>>> main
}  // namespace devsim
