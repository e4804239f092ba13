// An EtherNet/IP encapsulation session (TCP 44818, RegisterSession).
#pragma once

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

    // Sends one encapsulation request (its command and the data after the header; the
    // header is added) and waits, bounded, for the reply with the same command and
    // sender context. Returns the reply's data. Throws a std::exception-derived error on
    // a closed session, a time-out, an I/O error, a malformed reply or a non-zero
    // encapsulation status.
    virtual std::vector<uint8_t> sendRequest(uint16_t command, std::span<const uint8_t> data) = 0;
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
    // Sends UnRegisterSession and closes the socket.
    ~SessionInfo() override;
    SessionInfo(const SessionInfo&) = delete;
    SessionInfo& operator=(const SessionInfo&) = delete;

    std::vector<uint8_t> sendRequest(uint16_t command, std::span<const uint8_t> data) override;
    uint32_t getSessionHandle() const override;
    uint32_t getRemoteAddress() const override;
    int getSocket() const override;
    bool checkAlive() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace eipScanner
