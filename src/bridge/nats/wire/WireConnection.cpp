#include "bridge/nats/wire/WireConnection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "net/Fd.h"
#include "net/SystemError.h"

namespace bridge::nats::wire {

namespace {

using eipScanner::net::Fd;
using eipScanner::net::systemErrorText;
using Clock = WireConnection::Clock;

// Bytes read from the socket per call at most, so that one poll() stays short.
constexpr size_t kReadChunk = size_t{64} * 1024;
constexpr size_t kMaxReadPerPoll = size_t{1024} * 1024;

struct SslCtxFree {
    void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const noexcept { SSL_free(s); }
};

bool isIpLiteral(const std::string& host) {
    in6_addr a6{};
    in_addr a4{};
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 60000));
}

// Waits for `events` on `fd` until `deadline`; false on time-out.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    while (true) {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, remainingMs(deadline));
        if (r > 0) {
            return true;
        }
        if (r == 0) {
            return false;
        }
        if (errno != EINTR) {
            return true;  // the next read or write tells what is wrong
        }
    }
}

// OpenSSL's reasons, oldest first, or `fallback`.
std::string sslErrors(const char* fallback) {
    std::string text;
    while (const unsigned long e = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(e, line, sizeof line);
        if (!text.empty()) {
            text += "; ";
        }
        text += line;
    }
    return text.empty() ? fallback : text;
}

// A write on a TLS connection goes through OpenSSL's own write(), which would raise
// SIGPIPE on a connection the peer reset: blocked on this thread for the call, and a
// SIGPIPE it raised taken back before the mask is restored.
class NoSigpipe {
public:
    NoSigpipe() noexcept {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        (void)sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        restore_ = pthread_sigmask(SIG_BLOCK, &pipe, &old_) == 0;
    }
    ~NoSigpipe() {
        if (!restore_) {
            return;
        }
        if (!wasPending_) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
            }
        }
        (void)pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;
    NoSigpipe(NoSigpipe&&) = delete;
    NoSigpipe& operator=(NoSigpipe&&) = delete;

private:
    sigset_t old_{};
    bool wasPending_ = false;
    bool restore_ = false;
};

enum class Io : uint8_t { Ok, WouldBlock, Closed, Failed };

}  // namespace

struct WireConnection::State {
    Options options;
    ServerUrl server;
    ServerInfo info;
    Fd fd;
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
    std::unique_ptr<SSL, SslFree> ssl;

    std::string out;  // to write, from outStart
    size_t outStart = 0;
    std::vector<char> in;  // read, not yet parsed: [inStart, inEnd)
    size_t inStart = 0;
    size_t inEnd = 0;

    bool closed = false;
    std::string why;
    Clock::time_point nextPing{};
    int pingsOut = 0;

    // A TLS call that did not complete: what SSL_get_error says of `r`, with errno for a
    // system call's failure (none: the peer closed the connection).
    Io tlsOutcome(int r, const char* fallback, std::string& error) {
        const int e = SSL_get_error(ssl.get(), r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            return Io::WouldBlock;
        }
        if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0)) {
            return Io::Closed;
        }
        if (e != SSL_ERROR_SYSCALL) {
            error = sslErrors(fallback);
            return Io::Failed;
        }
        return systemOutcome(error);
    }

    // A failed send or recv, by errno.
    static Io systemOutcome(std::string& error) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return Io::WouldBlock;
        }
        if (errno == EPIPE || errno == ECONNRESET) {
            return Io::Closed;
        }
        error = systemErrorText(errno);
        return Io::Failed;
    }

    Io writeSome(const char* data, size_t size, size_t& written, std::string& error) {
        written = 0;
        if (ssl) {
            const NoSigpipe guard;
            ERR_clear_error();
            size_t n = 0;
            const int r = SSL_write_ex(ssl.get(), data, size, &n);
            if (r == 1) {
                written = n;
                return Io::Ok;
            }
            return tlsOutcome(r, "TLS write failed", error);
        }
        const ssize_t r = ::send(fd.get(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0) {
            written = static_cast<size_t>(r);
            return Io::Ok;
        }
        return systemOutcome(error);
    }

    Io readSome(char* data, size_t size, size_t& got, std::string& error) {
        got = 0;
        if (ssl) {
            ERR_clear_error();
            size_t n = 0;
            const int r = SSL_read_ex(ssl.get(), data, size, &n);
            if (r == 1) {
                got = n;
                return Io::Ok;
            }
            return tlsOutcome(r, "TLS read failed", error);
        }
        const ssize_t r = ::recv(fd.get(), data, size, MSG_DONTWAIT);
        if (r > 0) {
            got = static_cast<size_t>(r);
            return Io::Ok;
        }
        return r == 0 ? Io::Closed : systemOutcome(error);
    }

    // Room for a read at the end of `in`, what is parsed moved out of the way first.
    void makeRoom() {
        if (inStart == inEnd) {
            inStart = inEnd = 0;
        } else if (inStart > 0 && in.size() - inEnd < kReadChunk) {
            std::memmove(in.data(), in.data() + inStart, inEnd - inStart);
            inEnd -= inStart;
            inStart = 0;
        }
        if (in.size() - inEnd < kReadChunk) {
            in.resize(inEnd + kReadChunk);
        }
    }

    std::string_view unparsed() const { return {in.data() + inStart, inEnd - inStart}; }

    // The bound on what may wait unparsed: one control line and one message.
    size_t maxUnparsed() const {
        return options.limits.maxControlLine + options.limits.maxMessage + 8;
    }

    // --- open(): blocking steps within `deadline`

    bool connectTcp(Clock::time_point deadline, std::string& error) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const std::string port = std::to_string(server.port);
        const int rc = ::getaddrinfo(server.host.c_str(), port.c_str(), &hints, &found);
        if (rc != 0) {
            error = "host name '" + server.host + "' not resolved: " + gai_strerror(rc);
            return false;
        }
        const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
        error = "no address";
        for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
            Fd sock = Fd::socket(::socket(
                a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
            if (!sock.valid()) {
                error = systemErrorText(errno);
                continue;
            }
            if (::connect(sock.get(), a->ai_addr, a->ai_addrlen) != 0) {
                if (errno != EINPROGRESS) {
                    error = systemErrorText(errno);
                    continue;
                }
                if (!waitFor(sock.get(), POLLOUT, deadline)) {
                    error = "timed out";
                    continue;
                }
                int soError = 0;
                socklen_t len = sizeof soError;
                (void)::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &soError, &len);
                if (soError != 0) {
                    error = systemErrorText(soError);
                    continue;
                }
            }
            const int one = 1;
            (void)::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd = std::move(sock);
            return true;
        }
        return false;
    }

    // The next op, waiting for its bytes until `deadline`.
    bool readOp(Clock::time_point deadline, Parsed& parsed, std::string& error) {
        while (true) {
            parsed = parseServerOp(unparsed(), options.limits);
            if (parsed.result == Parsed::Result::Op) {
                return true;
            }
            if (parsed.result == Parsed::Result::Invalid) {
                error = "the server sent " + std::string(parsed.why);
                return false;
            }
            makeRoom();
            size_t got = 0;
            const Io r = readSome(in.data() + inEnd, in.size() - inEnd, got, error);
            if (r == Io::Ok) {
                inEnd += got;
                continue;
            }
            if (r == Io::Closed) {
                error = "the server closed the connection";
                return false;
            }
            if (r == Io::Failed) {
                return false;
            }
            if (!waitFor(fd.get(), POLLIN, deadline)) {
                error = "timed out waiting for the server";
                return false;
            }
        }
    }

    bool writeAll(std::string_view bytes, Clock::time_point deadline, std::string& error) {
        while (!bytes.empty()) {
            size_t n = 0;
            const Io r = writeSome(bytes.data(), bytes.size(), n, error);
            if (r == Io::Ok) {
                bytes.remove_prefix(n);
            } else if (r == Io::WouldBlock) {
                if (!waitFor(fd.get(), POLLOUT, deadline)) {
                    error = "timed out writing to the server";
                    return false;
                }
            } else {
                if (error.empty()) {
                    error = "the server closed the connection";
                }
                return false;
            }
        }
        return true;
    }

    bool startTls(Clock::time_point deadline, std::string& error) {
        ctx.reset(SSL_CTX_new(TLS_client_method()));
        if (!ctx) {
            error = sslErrors("cannot make a TLS context");
            return false;
        }
        (void)SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
        // The system's trust store (SSL_CERT_FILE / SSL_CERT_DIR move it).
        if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
            error = sslErrors("cannot read the system's trust store");
            return false;
        }
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_mode(ctx.get(),
                         SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        ssl.reset(SSL_new(ctx.get()));
        if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) {
            error = sslErrors("cannot start TLS");
            return false;
        }
        // The certificate must name the host of the URL.
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
        if (isIpLiteral(server.host)) {
            (void)X509_VERIFY_PARAM_set1_ip_asc(param, server.host.c_str());
        } else {
            // The name the server picks its certificate by (SNI); OpenSSL's macro casts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
            (void)SSL_set_tlsext_host_name(ssl.get(), server.host.c_str());
#pragma GCC diagnostic pop
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            (void)X509_VERIFY_PARAM_set1_host(param, server.host.c_str(), 0);
        }
        while (true) {
            ERR_clear_error();
            const int r = SSL_connect(ssl.get());
            if (r == 1) {
                return true;
            }
            const int e = SSL_get_error(ssl.get(), r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (!waitFor(fd.get(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
                    error = "timed out in the TLS handshake";
                    return false;
                }
                continue;
            }
            const long verify = SSL_get_verify_result(ssl.get());
            error = verify != X509_V_OK ? std::string("TLS: the server's certificate: ") +
                                              X509_verify_cert_error_string(verify)
                                        : "TLS handshake failed: " + sslErrors("no reason given");
            return false;
        }
    }

    bool handshake(Clock::time_point deadline, std::string& error) {
        if (!connectTcp(deadline, error)) {
            return false;
        }
        Parsed p;
        if (!readOp(deadline, p, error)) {
            return false;
        }
        if (p.op.kind != ServerOp::Kind::Info) {
            error = "the server did not greet with INFO";
            return false;
        }
        std::optional<ServerInfo> greeted = parseInfo(p.op.text);
        if (!greeted) {
            error = "the server's INFO does not parse";
            return false;
        }
        info = std::move(*greeted);
        inStart += p.used;
        if (server.tls && !info.tlsRequired && !info.tlsAvailable) {
            error = "the server does not offer TLS (the URL's tls:// requires it)";
            return false;
        }
        if (server.tls || info.tlsRequired) {
            if (inStart != inEnd) {
                error = "the server sent more than its INFO before TLS";
                return false;
            }
            if (!startTls(deadline, error)) {
                return false;
            }
        }
        if (!info.headers) {
            error =
                "the server does not take message headers (nats-server 2.2 or newer "
                "is needed for message IDs)";
            return false;
        }
        std::string hello;
        ConnectFields f;
        f.name = options.name;
        f.version = options.version;
        f.tlsRequired = ssl != nullptr;
        f.user = server.user;
        f.password = server.password;
        f.token = server.token;
        appendConnect(hello, f);
        hello += kPing;
        if (!writeAll(hello, deadline, error)) {
            return false;
        }
        while (true) {
            if (!readOp(deadline, p, error)) {
                return false;
            }
            const ServerOp op = p.op;
            if (op.kind == ServerOp::Kind::Pong) {
                inStart += p.used;
                return true;
            }
            if (op.kind == ServerOp::Kind::Err) {
                error = "the server refused the connection: " + std::string(op.text);
                return false;
            }
            if (op.kind == ServerOp::Kind::Info) {
                if (std::optional<ServerInfo> again = parseInfo(op.text)) {
                    info.connectUrls = std::move(again->connectUrls);
                }
            }
            if (op.kind == ServerOp::Kind::Ping && !writeAll(kPong, deadline, error)) {
                return false;
            }
            inStart += p.used;
        }
    }
};

std::unique_ptr<WireConnection> WireConnection::open(const std::vector<ServerUrl>& servers,
                                                     const Options& options, std::string& error) {
    error.clear();
    for (const ServerUrl& url : servers) {
        auto state = std::make_unique<State>();
        state->options = options;
        state->server = url;
        std::string why;
        const auto deadline = Clock::now() + options.timeout;
        if (state->handshake(deadline, why)) {
            state->nextPing = Clock::now() + options.pingInterval;
            return std::unique_ptr<WireConnection>(new WireConnection(std::move(state)));
        }
        error += (error.empty() ? "" : "; ") + endpointText(url) + ": " + why;
    }
    if (servers.empty()) {
        error = "no server to connect to";
    }
    return nullptr;
}

WireConnection::WireConnection(std::unique_ptr<State> state) noexcept : s_(std::move(state)) {}

WireConnection::~WireConnection() = default;

void WireConnection::close(std::string why) {
    if (s_->closed) {
        return;
    }
    s_->closed = true;
    s_->why = std::move(why);
    s_->ssl.reset();  // no close_notify: the peer is gone or misbehaving
    s_->fd.reset();
    s_->out.clear();
    s_->outStart = 0;
}

WireConnection::Queued WireConnection::publishWithId(std::string_view subject,
                                                     std::string_view reply,
                                                     std::string_view messageId,
                                                     std::span<const uint8_t> payload) {
    if (s_->closed) {
        return Queued::Closed;
    }
    const size_t size = hpubWithIdSize(subject, reply, messageId, payload.size());
    if (s_->out.size() - s_->outStart + size > s_->options.maxBuffered) {
        flush();
        if (s_->closed) {
            return Queued::Closed;
        }
        if (s_->out.size() - s_->outStart + size > s_->options.maxBuffered) {
            return Queued::Full;
        }
    }
    appendHpubWithId(s_->out, subject, reply, messageId, payload);
    return Queued::Ok;
}

bool WireConnection::subscribe(std::string_view subject, uint64_t sid) {
    if (s_->closed) {
        return false;
    }
    appendSub(s_->out, subject, sid);
    return true;
}

void WireConnection::unsubscribe(uint64_t sid) {
    if (!s_->closed) {
        appendUnsub(s_->out, sid);
    }
}

void WireConnection::flush() {
    State& s = *s_;
    while (!s.closed && s.outStart < s.out.size()) {
        size_t n = 0;
        std::string error;
        const Io r = s.writeSome(s.out.data() + s.outStart, s.out.size() - s.outStart, n, error);
        if (r == Io::Ok) {
            s.outStart += n;
        } else if (r == Io::WouldBlock) {
            break;
        } else {
            close(r == Io::Closed ? "the server closed the connection"
                                  : "writing to the server failed: " + error);
            return;
        }
    }
    if (s.outStart == s.out.size()) {
        s.out.clear();
        s.outStart = 0;
    } else if (s.outStart > s.out.size() / 2) {
        s.out.erase(0, s.outStart);
        s.outStart = 0;
    }
}

bool WireConnection::poll(Clock::time_point now, MessageSink& sink) {
    State& s = *s_;
    size_t readNow = 0;
    while (!s.closed) {
        // Everything complete in the buffer first.
        while (!s.closed) {
            const Parsed p = parseServerOp(s.unparsed(), s.options.limits);
            if (p.result == Parsed::Result::More) {
                break;
            }
            if (p.result == Parsed::Result::Invalid) {
                close("the server sent " + std::string(p.why));
                break;
            }
            switch (p.op.kind) {
                case ServerOp::Kind::Msg:
                    sink.onMessage(p.op);
                    break;
                case ServerOp::Kind::Ping:
                    s.out += kPong;
                    break;
                case ServerOp::Kind::Pong:
                    s.pingsOut = std::max(0, s.pingsOut - 1);
                    break;
                case ServerOp::Kind::Info:
                    if (std::optional<ServerInfo> info = parseInfo(p.op.text)) {
                        s.info.connectUrls = std::move(info->connectUrls);
                    }
                    break;
                case ServerOp::Kind::Err:
                    // A permission violation leaves the connection open; the server closes
                    // it after any other error.
                    if (std::string_view(p.op.text).find("Permissions Violation") ==
                        std::string_view::npos) {
                        close("the server reported: " + std::string(p.op.text));
                    } else {
                        sink.onServerError(p.op.text);
                    }
                    break;
                case ServerOp::Kind::Ok:
                    break;
            }
            s.inStart += p.used;
        }
        if (s.closed || readNow >= kMaxReadPerPoll) {
            break;
        }
        if (s.inEnd - s.inStart > s.maxUnparsed()) {
            close("the server sent a message larger than this connection takes");
            break;
        }
        s.makeRoom();
        size_t got = 0;
        std::string error;
        const Io r = s.readSome(s.in.data() + s.inEnd, s.in.size() - s.inEnd, got, error);
        if (r == Io::Ok) {
            s.inEnd += got;
            readNow += got;
        } else if (r == Io::WouldBlock) {
            break;
        } else {
            close(r == Io::Closed ? "the server closed the connection"
                                  : "reading from the server failed: " + error);
        }
    }
    if (s.closed) {
        return false;
    }
    if (now >= s.nextPing) {
        if (s.pingsOut >= s.options.maxPingsOut) {
            close("the server answered none of " + std::to_string(s.pingsOut) + " PINGs in " +
                  std::to_string(s.options.pingInterval.count() * s.pingsOut) + " ms");
            return false;
        }
        s.out += kPing;
        ++s.pingsOut;
        s.nextPing = now + s.options.pingInterval;
    }
    flush();
    return !s.closed;
}

bool WireConnection::closed() const noexcept {
    return s_->closed;
}

const std::string& WireConnection::why() const noexcept {
    return s_->why;
}

const std::vector<std::string>& WireConnection::announcedServers() const noexcept {
    return s_->info.connectUrls;
}

const ServerUrl& WireConnection::server() const noexcept {
    return s_->server;
}

uint64_t WireConnection::maxPayload() const noexcept {
    return s_->info.maxPayload;
}

size_t WireConnection::buffered() const noexcept {
    return s_->out.size() - s_->outStart;
}

}  // namespace bridge::nats::wire
