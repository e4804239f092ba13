// An encapsulation session (TCP 44818, RegisterSession) that never blocks: the thread that
// owns it watches its socket in its readiness loop (epoll) and calls it when the socket is
// ready or its deadline has passed. It connects, registers, carries one request at a time,
// keeps an idle session alive with NOPs and notices the peer closing it; every step is
// bounded by the same time-outs as SessionInfo, and fails with the same words.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "EncapsulationStream.h"
#include "net/Deadline.h"
#include "net/TcpConnection.h"

namespace eipScanner {

class AsyncSession {
public:
    enum class Event {
        none,        // nothing for the owner yet
        registered,  // the session is registered: requests may be sent
        replied,     // the request's reply arrived: replyData()
        failed,      // connecting, registering or the request failed: failure()
        closed,      // the peer closed (or reset) an idle session; I/O connections go on
    };

    // Starts connecting to the first of `addresses` (IPv4, host byte order; tried in turn,
    // all within the connect time-out) at `port`. Throws std::invalid_argument for an
    // empty list.
    AsyncSession(std::vector<uint32_t> addresses, uint16_t port, net::Clock::time_point now);
    // UnRegisterSession on a registered, open session (best effort, no wait); closes.
    ~AsyncSession();
    AsyncSession(const AsyncSession&) = delete;
    AsyncSession& operator=(const AsyncSession&) = delete;

    // The socket to watch (it changes when the next address is tried), -1 when there is
    // none, and the readiness to watch it for (EPOLLOUT while connecting, else EPOLLIN).
    [[nodiscard]] int fd() const noexcept { return connection_.fd(); }
    [[nodiscard]] uint32_t events() const noexcept;
    // When the owner must call onTime() if nothing is ready before: the step's time-out,
    // or the next keep-alive; time_point::max() when there is nothing to wait for.
    [[nodiscard]] net::Clock::time_point deadline() const noexcept;

    // The socket is ready (epoll event bits).
    Event onReady(uint32_t readiness, net::Clock::time_point now);
    // deadline() has passed.
    Event onTime(net::Clock::time_point now);

    // Sends one request on a registered session with no request in flight (idle()); its
    // reply comes as Event::replied or Event::failed. False when it could not be sent: the
    // session is closed, failure() says why.
    bool request(uint16_t command, std::span<const uint8_t> data, net::Clock::time_point now);

    [[nodiscard]] bool registered() const noexcept { return handle_ != 0 && state_ != State::dead; }
    [[nodiscard]] bool idle() const noexcept { return state_ == State::idle; }
    [[nodiscard]] std::span<const uint8_t> replyData() const noexcept { return reply_; }
    [[nodiscard]] const std::string& failure() const noexcept { return failure_; }
    [[nodiscard]] uint32_t sessionHandle() const noexcept { return handle_; }
    [[nodiscard]] uint32_t remoteAddress() const noexcept { return connection_.peerAddress(); }
    [[nodiscard]] const std::string& peerText() const noexcept { return connection_.peerText(); }

private:
    enum class State { connecting, registering, idle, requesting, dead };

    Event fail(std::string reason);
    Event readReplies();
    bool send(const std::vector<uint8_t>& message, net::Clock::time_point now);

    std::vector<uint32_t> addresses_;
    size_t nextAddress_ = 0;
    uint16_t port_;
    net::Clock::time_point connectDeadline_;
    net::TcpConnection connection_;
    State state_ = State::connecting;
    uint32_t handle_ = 0;
    uint64_t nextContext_ = 1;
    EncapsulationRequest inFlight_;
    net::Clock::time_point replyDeadline_{};
    net::Clock::time_point lastSent_{};
    EncapsulationStream stream_;
    std::vector<uint8_t> reply_;
    std::string failure_;
};

}  // namespace eipScanner
