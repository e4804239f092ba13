// A TCP connection to one IPv4 peer with bounded connect, send and receive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/Deadline.h"
#include "net/Fd.h"

namespace eipScanner::net {

class TcpConnection {
public:
    // Resolves `host` (a name or an IPv4 literal) to IPv4 addresses and connects to the
    // first that accepts within `timeout` overall. Throws std::runtime_error saying what
    // failed: "host name 'x' not resolved: ...", "cannot connect to a:p: connection
    // refused", "cannot connect to a:p: timed out after 3000 ms".
    static TcpConnection connect(const std::string& host, uint16_t port, Clock::duration timeout);
    // Starts connecting to `address` (IPv4, host byte order):`port` without waiting: the
    // socket polls writable once the outcome is known, and finishConnect() tells it.
    // Throws std::runtime_error only when no socket can be made.
    static TcpConnection startConnect(uint32_t address, uint16_t port);
    // After the socket polled writable or hung up: "" when connected, else the reason
    // in the words connect() uses after "a:p: " ("connection refused").
    [[nodiscard]] std::string finishConnect() const;

    TcpConnection(TcpConnection&&) noexcept = default;
    TcpConnection& operator=(TcpConnection&&) noexcept = default;
    ~TcpConnection() = default;

    // Sends all of `bytes` before `deadline`; throws on an error or time-out.
    void sendAll(std::span<const uint8_t> bytes, Deadline deadline);
    // Sends what the socket takes now without waiting; false on error. For best-effort
    // goodbyes.
    bool sendNow(std::span<const uint8_t> bytes) noexcept;

    // Waits until bytes arrive or `deadline` passes and reads what is there into
    // `buffer`. Returns the count, 0 when the peer has closed the connection; throws on
    // a time-out or a reset.
    size_t receive(std::span<uint8_t> buffer, Deadline deadline);

    enum class ReadNow { data, nothing, closed };
    // Reads what is waiting without blocking. closed: orderly close, reset or error.
    ReadNow receiveNow(std::span<uint8_t> buffer, size_t& count) noexcept;

    [[nodiscard]] int fd() const noexcept { return fd_.get(); }
    [[nodiscard]] bool isOpen() const noexcept { return fd_.valid(); }
    void close() noexcept { fd_.reset(); }
    // The peer's IPv4 address in host byte order, and "a.b.c.d:port".
    [[nodiscard]] uint32_t peerAddress() const noexcept { return peerAddress_; }
    [[nodiscard]] const std::string& peerText() const noexcept { return peerText_; }

private:
    TcpConnection(Fd fd, uint32_t peerAddress, std::string peerText) noexcept
        : fd_(std::move(fd)), peerAddress_(peerAddress), peerText_(std::move(peerText)) {}

    Fd fd_;
    uint32_t peerAddress_ = 0;
    std::string peerText_;
    int connectError_ = 0;  // startConnect: connect() failed at once
};

// "a.b.c.d" for an IPv4 address in host byte order.
std::string ipv4Text(uint32_t address);

// The IPv4 addresses of `host` (a name or an IPv4 literal), host byte order, in the
// resolver's order. A literal needs no lookup; a name may wait for DNS. Throws
// std::runtime_error("host name 'x' not resolved: ...").
std::vector<uint32_t> resolveIpv4(const std::string& host);
// The address of an IPv4 literal ("10.0.1.20"), or nothing for anything else.
std::optional<uint32_t> parseIpv4(const std::string& host) noexcept;

}  // namespace eipScanner::net
