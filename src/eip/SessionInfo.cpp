#include "SessionInfo.h"

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "EncapsulationStream.h"
#include "Timeouts.h"
#include "codec/Encapsulation.h"
#include "net/TcpConnection.h"
#include "utils/Logger.h"

namespace eipScanner {

using codec::DecodeResult;
using codec::DecodeStatus;
using codec::EncapsulationHeader;
using utils::Logger;
using utils::LogLevel;

struct SessionInfo::Impl {
    const std::string host;
    const uint16_t port;
    net::TcpConnection connection;
    uint32_t sessionHandle = 0;
    net::Clock::time_point lastSent = net::Clock::now();
    uint64_t nextContext = 1;
    EncapsulationStream stream;
    bool alive = true;
    std::atomic<int> socket{-1};
    std::mutex mutex;  // one request at a time; guards everything above

    Impl(std::string h, uint16_t p)
        : host(std::move(h)),
          port(p),
          connection(net::TcpConnection::connect(host, port, kConnectTimeout)) {
        socket = connection.fd();
    }

    // RegisterSession on the open TCP connection; throws if the target does not give a
    // session handle.
    void registerSession() {
        sessionHandle = 0;
        const auto registerData = codec::encodeRegisterSessionData();
        const std::vector<uint8_t> reply = exchange(codec::kCommandRegisterSession, registerData);
        const std::string problem =
            registerSessionProblem(sessionHandle, reply, connection.peerText());
        if (!problem.empty()) {
            fail(problem);
        }
        Logger(LogLevel::DEBUG) << "Registered session 0x" << std::hex << sessionHandle << " with "
                                << connection.peerText();
    }

    // A session the peer closed (devices do, after their inactivity timeout, while their
    // I/O connections go on): a new TCP connection and a new session for the request.
    void reopen() {
        Logger(LogLevel::DEBUG) << "Session with " << connection.peerText()
                                << " was closed by the device; registering a new one";
        connection = net::TcpConnection::connect(host, port, kConnectTimeout);
        stream.clear();
        alive = true;
        socket = connection.fd();
        registerSession();
    }

    void markDead() noexcept {
        alive = false;
        connection.close();
        socket = -1;
    }

    [[noreturn]] void fail(const std::string& text) {
        markDead();
        throw std::runtime_error(text);
    }

    // Sends `command` with `data` and returns the data of its reply.
    std::vector<uint8_t> exchange(uint16_t command, std::span<const uint8_t> data) {
        if (!alive) {
            reopen();
        }
        const net::Deadline deadline = net::Deadline::after(kReplyTimeout);
        const EncapsulationRequest request =
            makeEncapsulationRequest(command, sessionHandle, nextContext++, data);
        try {
            connection.sendAll(request.message, deadline);
            lastSent = net::Clock::now();
        } catch (const std::exception& e) {
            fail(e.what());
        }
        for (;;) {
            EncapsulationHeader header;
            std::span<const uint8_t> replyData;
            const DecodeResult result = stream.next(header, replyData);
            if (result.status == DecodeStatus::malformed) {
                fail("malformed reply from " + connection.peerText() + ": " + result.reason);
            }
            if (result.ok()) {
                const ReplyMatch match = matchReply(header, request, sessionHandle);
                if (match == ReplyMatch::unrelated) {
                    // A late reply to a request that timed out, or something unasked for.
                    Logger(LogLevel::DEBUG) << "Ignoring encapsulation message 0x" << std::hex
                                            << header.command << " from " << connection.peerText();
                    continue;
                }
                if (match == ReplyMatch::refused) {
                    throw std::runtime_error(replyFailure(match, header, connection.peerText()));
                }
                if (match == ReplyMatch::otherSession) {
                    fail(replyFailure(match, header, connection.peerText()));
                }
                std::vector<uint8_t> reply(replyData.begin(), replyData.end());
                if (sessionHandle == 0) {
                    sessionHandle = header.sessionHandle;
                }
                return reply;
            }
            // Not enough bytes yet: read more (there is always room in the stream).
            size_t got = 0;
            try {
                got = connection.receive(stream.space(), deadline);
            } catch (const std::exception& e) {
                if (deadline.passed()) {
                    throw std::runtime_error(std::string("no ") +
                                             encapsulationCommandName(command) + " reply from " +
                                             connection.peerText() + " within " +
                                             std::to_string(kReplyTimeout.count()) + " ms");
                }
                fail(e.what());
            }
            if (got == 0) {
                fail("session closed by " + connection.peerText() + " while waiting for the " +
                     encapsulationCommandName(command) + " reply");
            }
            stream.filled(got);
        }
    }

    net::Clock::time_point keepAlive(net::Clock::time_point now) noexcept {
        if (!alive) {
            return net::Clock::time_point::max();
        }
        if (now - lastSent >= kKeepAlivePeriod) {
            // NOP: no reply, and any session handle will do (EtherNet/IP Vol. 2, 2-4.1).
            EncapsulationHeader header;
            header.command = codec::kCommandNop;
            header.sessionHandle = sessionHandle;
            const auto message = codec::encodeEncapsulationMessage(header, {});
            lastSent = now;
            if (!connection.sendNow(message)) {
                // An idle session whose socket takes no 24 bytes, or took part of them,
                // is no use any more; the next request registers a new one.
                markDead();
                return net::Clock::time_point::max();
            }
        }
        return lastSent + kKeepAlivePeriod;
    }

    bool checkAlive() noexcept {
        if (!alive) {
            return false;
        }
        for (;;) {
            size_t got = 0;
            const auto state = connection.receiveNow(stream.space(), got);
            if (state == net::TcpConnection::ReadNow::closed) {
                markDead();
                return false;
            }
            if (state == net::TcpConnection::ReadNow::nothing) {
                return true;
            }
            stream.filled(got);
            // Unsolicited messages: nothing we asked for is pending, so drop them.
            for (;;) {
                EncapsulationHeader header;
                std::span<const uint8_t> data;
                const DecodeResult result = stream.next(header, data);
                if (result.status == DecodeStatus::malformed) {
                    markDead();
                    return false;
                }
                if (!result.ok()) {
                    break;
                }
            }
        }
    }
};

SessionInfo::SessionInfo(const std::string& host, uint16_t port)
    : impl_(std::make_unique<Impl>(host, port)) {
    impl_->registerSession();
}

SessionInfo::~SessionInfo() {
    const std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->alive) {
        // UnRegisterSession has no reply (EtherNet/IP Vol. 2, 2-4.5); best effort.
        EncapsulationHeader header;
        header.command = codec::kCommandUnRegisterSession;
        header.sessionHandle = impl_->sessionHandle;
        const std::vector<uint8_t> message = codec::encodeEncapsulationMessage(header, {});
        (void)impl_->connection.sendNow(message);
    }
    impl_->markDead();
}

std::vector<uint8_t> SessionInfo::sendRequest(uint16_t command, std::span<const uint8_t> data) {
    const std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->exchange(command, data);
}

SessionInfo::Clock::time_point SessionInfo::keepAlive(Clock::time_point now) {
    const std::unique_lock<std::mutex> lock(impl_->mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return now + kKeepAlivePeriod;  // a request in progress is traffic enough
    }
    return impl_->keepAlive(now);
}

uint32_t SessionInfo::getSessionHandle() const {
    return impl_->sessionHandle;
}

uint32_t SessionInfo::getRemoteAddress() const {
    return impl_->connection.peerAddress();
}

int SessionInfo::getSocket() const {
    return impl_->socket.load();
}

bool SessionInfo::checkAlive() {
    const std::unique_lock<std::mutex> lock(impl_->mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return true;  // a request in progress reads the socket itself
    }
    return impl_->checkAlive();
}

}  // namespace eipScanner
