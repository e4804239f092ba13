#include "net/TcpConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "net/SystemError.h"

namespace eipScanner::net {

namespace {

// "connection refused": the system's text, lower case to follow a colon.
std::string errnoText(int error) {
    std::string result = systemErrorText(error);
    if (!result.empty()) {
        result[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(result[0])));
    }
    return result;
}

long long milliseconds(Clock::duration duration) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

struct AddrInfoDeleter {
    void operator()(addrinfo* info) const noexcept { ::freeaddrinfo(info); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Connects one non-blocking socket to `address` before `deadline`. Returns the socket,
// or an invalid Fd and the errno in `error` (ETIMEDOUT on the deadline).
Fd connectOne(const sockaddr_in& address, Deadline deadline, int& error) {
    Fd fd = Fd::socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd.valid()) {
        error = errno;
        return Fd();
    }
    const int one = 1;
    // Requests and replies are small and latency matters more than packing.
    (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr addr{};
    std::memcpy(&addr, &address, sizeof address);
    if (::connect(fd.get(), &addr, sizeof address) == 0) {
        return fd;
    }
    if (errno != EINPROGRESS) {
        error = errno;
        return Fd();
    }
    for (;;) {
        pollfd pfd{fd.get(), POLLOUT, 0};
        const int ready = pollFor(&pfd, 1, deadline.remaining());
        if (ready < 0) {
            error = errno;
            return Fd();
        }
        if (ready == 0) {
            if (deadline.passed()) {
                error = ETIMEDOUT;
                return Fd();
            }
            continue;  // interrupted
        }
        int soError = 0;
        socklen_t length = sizeof soError;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &length) != 0) {
            error = errno;
            return Fd();
        }
        if (soError != 0) {
            error = soError;
            return Fd();
        }
        return fd;
    }
}

}  // namespace

std::string ipv4Text(uint32_t address) {
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) +
           "." + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<uint32_t> parseIpv4(const std::string& host) noexcept {
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) != 1) {
        return std::nullopt;
    }
    return ntohl(address.s_addr);
}

std::vector<uint32_t> resolveIpv4(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;  // the I/O side is IPv4 (sockaddr_in items)
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    AddrInfoPtr results(found);
    if (status != 0) {
        const std::string reason =
            status == EAI_SYSTEM ? errnoText(errno) : std::string(::gai_strerror(status));
        throw std::runtime_error("host name '" + host + "' not resolved: " + reason);
    }
    std::vector<uint32_t> addresses;
    for (const addrinfo* entry = results.get(); entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) {
            continue;
        }
        sockaddr_in address{};
        std::memcpy(&address, entry->ai_addr, sizeof address);
        addresses.push_back(ntohl(address.sin_addr.s_addr));
    }
    return addresses;
}

TcpConnection TcpConnection::connect(const std::string& host, uint16_t port,
                                     Clock::duration timeout) {
    const Deadline deadline = Deadline::after(timeout);
    const std::vector<uint32_t> addresses = resolveIpv4(host);
    std::string lastFailure = "no IPv4 address";
    for (const uint32_t peer : addresses) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(peer);
        address.sin_port = htons(port);
        std::string peerText = ipv4Text(peer) + ":" + std::to_string(port);
        int error = 0;
        Fd fd = connectOne(address, deadline, error);
        if (fd.valid()) {
            return TcpConnection(std::move(fd), peer, std::move(peerText));
        }
        lastFailure =
            "cannot connect to " + peerText + ": " +
            (error == ETIMEDOUT ? "timed out after " + std::to_string(milliseconds(timeout)) + " ms"
                                : errnoText(error));
        if (deadline.passed()) {
            break;
        }
    }
    throw std::runtime_error(lastFailure);
}

TcpConnection TcpConnection::startConnect(uint32_t peer, uint16_t port) {
    std::string peerText = ipv4Text(peer) + ":" + std::to_string(port);
    Fd fd = Fd::socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd.valid()) {
        throw std::runtime_error("cannot connect to " + peerText + ": " + errnoText(errno));
    }
    const int one = 1;
    (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(peer);
    address.sin_port = htons(port);
    sockaddr addr{};
    std::memcpy(&addr, &address, sizeof address);
    TcpConnection connection(std::move(fd), peer, std::move(peerText));
    if (::connect(connection.fd(), &addr, sizeof address) != 0 && errno != EINPROGRESS) {
        // Refused at once (or unroutable): the socket reports it as its error, like a
        // connect that fails later.
        connection.connectError_ = errno;
    }
    return connection;
}

std::string TcpConnection::finishConnect() const {
    if (connectError_ != 0) {
        return errnoText(connectError_);
    }
    int soError = 0;
    socklen_t length = sizeof soError;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &soError, &length) != 0) {
        return errnoText(errno);
    }
    return soError == 0 ? std::string() : errnoText(soError);
}

void TcpConnection::sendAll(std::span<const uint8_t> bytes, Deadline deadline) {
    if (!fd_.valid()) {
        throw std::runtime_error("connection to " + peerText_ + " is closed");
    }
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes = bytes.subspan(static_cast<size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{fd_.get(), POLLOUT, 0};
            if (pollFor(&pfd, 1, deadline.remaining()) < 0) {
                throw std::runtime_error("cannot send to " + peerText_ + ": " + errnoText(errno));
            }
            if (deadline.passed()) {
                throw std::runtime_error("cannot send to " + peerText_ + ": timed out");
            }
            continue;
        }
        throw std::runtime_error("cannot send to " + peerText_ + ": " + errnoText(errno));
    }
}

bool TcpConnection::sendNow(std::span<const uint8_t> bytes) noexcept {
    if (!fd_.valid()) {
        return false;
    }
    const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent == static_cast<ssize_t>(bytes.size());
}

size_t TcpConnection::receive(std::span<uint8_t> buffer, Deadline deadline) {
    if (!fd_.valid()) {
        throw std::runtime_error("connection to " + peerText_ + " is closed");
    }
    for (;;) {
        const ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got >= 0) {
            return static_cast<size_t>(got);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            const int error = errno;
            throw std::runtime_error("connection to " + peerText_ + " lost: " + errnoText(error));
        }
        if (deadline.passed()) {
            throw std::runtime_error("no reply from " + peerText_ + ": timed out");
        }
        pollfd pfd{fd_.get(), POLLIN, 0};
        if (pollFor(&pfd, 1, deadline.remaining()) < 0) {
            throw std::runtime_error("cannot receive from " + peerText_ + ": " + errnoText(errno));
        }
    }
}

TcpConnection::ReadNow TcpConnection::receiveNow(std::span<uint8_t> buffer,
                                                 size_t& count) noexcept {
    count = 0;
    if (!fd_.valid()) {
        return ReadNow::closed;
    }
    for (;;) {
        const ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got > 0) {
            count = static_cast<size_t>(got);
            return ReadNow::data;
        }
        if (got == 0) {
            return ReadNow::closed;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReadNow::nothing : ReadNow::closed;
    }
}

}  // namespace eipScanner::net
