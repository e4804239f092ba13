// An EtherNet/IP encapsulation session (TCP 44818, RegisterSession).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace eipScanner {

// What the connection manager needs of a session; tests may substitute their own.
class SessionInfoIf {
public:
    using SPtr = std::shared_ptr<SessionInfoIf>;
    virtual ~SessionInfoIf() = default;
    // ... (send a request and wait for its reply, the session handle, the peer's
    // IPv4 address, the TCP socket for liveness polling): defined by the library.
};

class SessionInfo : public SessionInfoIf {
public:
    using SPtr = std::shared_ptr<SessionInfo>;
    // Resolves host, connects TCP (bounded time-out), registers the session.
    // Throws a std::exception-derived error with a plain-words what() on failure.
    SessionInfo(const std::string& host, uint16_t port);
    // Sends UnRegisterSession and closes the socket.
    ~SessionInfo() override;
};

}  // namespace eipScanner
