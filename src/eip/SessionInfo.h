// An EtherNet/IP encapsulation session (TCP 44818, RegisterSession).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace eipScanner {

// What the connection manager needs of a session; tests may substitute their own.
class SessionInfoIf {
public:
    using SPtr = std::shared_ptr<SessionInfoIf>;
    virtual ~SessionInfoIf() = default;

    using Clock = std::chrono::steady_clock;

    // Sends one encapsulation request (its command and the data after the header; the
    // header is added) and waits, bounded, for the reply with the same command and
    // sender context. Returns the reply's data. Throws a std::exception-derived error on
    // a time-out, an I/O error, a malformed reply or a non-zero encapsulation status.
    // A session the peer has closed registers a new one first.
    virtual std::vector<uint8_t> sendRequest(uint16_t command, std::span<const uint8_t> data) = 0;
    // Keeps an idle session from the device's inactivity timeout: sends an encapsulation
    // NOP when nothing has been sent for a while. Returns when it wants to be called
    // again (Clock::time_point::max() for a closed session). Never blocks.
    virtual Clock::time_point keepAlive(Clock::time_point now) = 0;
    // The handle the target gave at RegisterSession.
    virtual uint32_t getSessionHandle() const = 0;
    // The peer's IPv4 address in host byte order: where O->T packets go unless the
    // Forward Open reply names another, and where T->O packets must come from.
    virtual uint32_t getRemoteAddress() const = 0;
    // The TCP socket to poll for the peer closing the session, or -1 for none.
    virtual int getSocket() const = 0;
    // Called when getSocket() polls readable or hung up: reads what is waiting without
    // blocking. Returns false once the peer has closed or reset the session (and from
    // then on).
    virtual bool checkAlive() = 0;
};

class SessionInfo : public SessionInfoIf {
public:
    using SPtr = std::shared_ptr<SessionInfo>;
    // Resolves host, connects TCP (bounded time-out), registers the session.
    // Throws a std::exception-derived error with a plain-words what() on failure.
    SessionInfo(const std::string& host, uint16_t port);
    // How long a session may stay idle before its keep-alive NOP. Devices close a session
    // on which they received nothing for their encapsulation inactivity timeout (TCP/IP
    // Interface object, attribute 13: whole seconds, default 120, settable 1 to 3600,
    // 0 = off). Half a second keeps a NOP inside every second even when a servicing pass
    // comes late, so not even the shortest setting fires; it costs one 24-byte message
    // per idle half second.
    static constexpr std::chrono::milliseconds kKeepAlivePeriod{500};
    // Sends UnRegisterSession and closes the socket.
    ~SessionInfo() override;
    SessionInfo(const SessionInfo&) = delete;
    SessionInfo& operator=(const SessionInfo&) = delete;

    std::vector<uint8_t> sendRequest(uint16_t command, std::span<const uint8_t> data) override;
    Clock::time_point keepAlive(Clock::time_point now) override;
    uint32_t getSessionHandle() const override;
    uint32_t getRemoteAddress() const override;
    int getSocket() const override;
    bool checkAlive() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace eipScanner
