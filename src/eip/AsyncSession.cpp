#include "AsyncSession.h"

#include <sys/epoll.h>

#include <stdexcept>

#include "SessionInfo.h"
#include "Timeouts.h"
#include "utils/Logger.h"

namespace eipScanner {

using net::Clock;
using utils::Logger;
using utils::LogLevel;

namespace {

// A connection that never started: its peer text for the first failure line.
net::TcpConnection startFirst(const std::vector<uint32_t>& addresses, uint16_t port) {
    if (addresses.empty()) {
        throw std::invalid_argument("a session needs an address");
    }
    return net::TcpConnection::startConnect(addresses.front(), port);
}

}  // namespace

AsyncSession::AsyncSession(std::vector<uint32_t> addresses, uint16_t port, Clock::time_point now)
    : addresses_(std::move(addresses)),
      nextAddress_(1),
      port_(port),
      connectDeadline_(now + kConnectTimeout),
      connection_(startFirst(addresses_, port)) {}

AsyncSession::~AsyncSession() {
    if (state_ != State::dead && handle_ != 0) {
        // UnRegisterSession has no reply (EtherNet/IP Vol. 2, 2-4.5); best effort.
        codec::EncapsulationHeader header;
        header.command = codec::kCommandUnRegisterSession;
        header.sessionHandle = handle_;
        (void)connection_.sendNow(codec::encodeEncapsulationMessage(header, {}));
    }
}

uint32_t AsyncSession::events() const noexcept {
    switch (state_) {
        case State::connecting:
            return EPOLLOUT;
        case State::dead:
            return 0;
        default:
            return EPOLLIN | EPOLLRDHUP;
    }
}

Clock::time_point AsyncSession::deadline() const noexcept {
    switch (state_) {
        case State::connecting:
            return connectDeadline_;
        case State::registering:
        case State::requesting:
            return replyDeadline_;
        case State::idle:
            return lastSent_ + SessionInfo::kKeepAlivePeriod;
        case State::dead:
            break;
    }
    return Clock::time_point::max();
}

AsyncSession::Event AsyncSession::fail(std::string reason) {
    failure_ = std::move(reason);
    state_ = State::dead;
    connection_.close();
    return Event::failed;
}

bool AsyncSession::send(const std::vector<uint8_t>& message, Clock::time_point now) {
    // Requests are a few hundred bytes at most, on a socket with nothing else queued.
    if (!connection_.sendNow(message)) {
        return false;
    }
    lastSent_ = now;
    return true;
}

AsyncSession::Event AsyncSession::onReady(uint32_t readiness, Clock::time_point now) {
    if (state_ == State::connecting) {
        if ((readiness & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) {
            return Event::none;
        }
        const std::string error = connection_.finishConnect();
        if (!error.empty()) {
            const std::string reason = "cannot connect to " + peerText() + ": " + error;
            if (nextAddress_ < addresses_.size() && now < connectDeadline_) {
                connection_ = net::TcpConnection::startConnect(addresses_[nextAddress_++], port_);
                return Event::none;
            }
            return fail(reason);
        }
        inFlight_ = makeEncapsulationRequest(codec::kCommandRegisterSession, 0, nextContext_++,
                                             codec::encodeRegisterSessionData());
        if (!send(inFlight_.message, now)) {
            return fail("cannot send to " + peerText());
        }
        state_ = State::registering;
        replyDeadline_ = now + kReplyTimeout;
        return Event::none;
    }
    if (state_ == State::dead) {
        return Event::none;
    }
    return readReplies();
}

AsyncSession::Event AsyncSession::readReplies() {
    const bool waiting = state_ == State::registering || state_ == State::requesting;
    for (;;) {
        size_t got = 0;
        const auto read = connection_.receiveNow(stream_.space(), got);
        if (read == net::TcpConnection::ReadNow::closed) {
            if (waiting) {
                return fail("session closed by " + peerText() + " while waiting for the " +
                            encapsulationCommandName(inFlight_.command) + " reply");
            }
            state_ = State::dead;
            connection_.close();
            return Event::closed;
        }
        if (read == net::TcpConnection::ReadNow::nothing) {
            return Event::none;
        }
        stream_.filled(got);
        for (;;) {
            codec::EncapsulationHeader header;
            std::span<const uint8_t> data;
            const codec::DecodeResult result = stream_.next(header, data);
            if (result.status == codec::DecodeStatus::malformed) {
                if (waiting) {
                    return fail("malformed reply from " + peerText() + ": " + result.reason);
                }
                state_ = State::dead;
                connection_.close();
                return Event::closed;
            }
            if (!result.ok()) {
                break;
            }
            if (!waiting) {
                continue;  // unsolicited: nothing we asked for is pending
            }
            const ReplyMatch match = matchReply(header, inFlight_, handle_);
            if (match == ReplyMatch::unrelated) {
                Logger(LogLevel::DEBUG) << "Ignoring encapsulation message 0x" << std::hex
                                        << header.command << " from " << peerText();
                continue;
            }
            if (match != ReplyMatch::reply) {
                return fail(replyFailure(match, header, peerText()));
            }
            if (state_ == State::registering) {
                const std::string problem =
                    registerSessionProblem(header.sessionHandle, data, peerText());
                if (!problem.empty()) {
                    return fail(problem);
                }
                handle_ = header.sessionHandle;
                state_ = State::idle;
                Logger(LogLevel::DEBUG)
                    << "Registered session 0x" << std::hex << handle_ << " with " << peerText();
                return Event::registered;
            }
            reply_.assign(data.begin(), data.end());
            state_ = State::idle;
            return Event::replied;
        }
    }
}

AsyncSession::Event AsyncSession::onTime(Clock::time_point now) {
    switch (state_) {
        case State::connecting:
            if (now < connectDeadline_) {
                return Event::none;
            }
            return fail("cannot connect to " + peerText() + ": timed out after " +
                        std::to_string(
                            std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout)
                                .count()) +
                        " ms");
        case State::registering:
        case State::requesting: {
            if (now < replyDeadline_) {
                return Event::none;
            }
            const std::string reason =
                std::string("no ") + encapsulationCommandName(inFlight_.command) + " reply from " +
                peerText() + " within " + std::to_string(kReplyTimeout.count()) + " ms";
            if (state_ == State::registering) {
                return fail(reason);
            }
            // The session stays: a late reply is told apart by its sender context.
            failure_ = reason;
            state_ = State::idle;
            return Event::failed;
        }
        case State::idle: {
            if (now - lastSent_ < SessionInfo::kKeepAlivePeriod) {
                return Event::none;
            }
            // NOP: no reply, and any session handle will do (EtherNet/IP Vol. 2, 2-4.1).
            codec::EncapsulationHeader header;
            header.command = codec::kCommandNop;
            header.sessionHandle = handle_;
            lastSent_ = now;
            if (!connection_.sendNow(codec::encodeEncapsulationMessage(header, {}))) {
                // An idle session whose socket takes no 24 bytes is no use any more.
                state_ = State::dead;
                connection_.close();
                return Event::closed;
            }
            return Event::none;
        }
        case State::dead:
            break;
    }
    return Event::none;
}

bool AsyncSession::request(uint16_t command, std::span<const uint8_t> data, Clock::time_point now) {
    if (state_ != State::idle) {
        throw std::logic_error("a request on a session that is not idle");
    }
    inFlight_ = makeEncapsulationRequest(command, handle_, nextContext_++, data);
    if (!send(inFlight_.message, now)) {
        (void)fail("cannot send to " + peerText());
        return false;
    }
    replyDeadline_ = now + kReplyTimeout;
    state_ = State::requesting;
    return true;
}

}  // namespace eipScanner
