#include "SessionInfo.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "Timeouts.h"
#include "codec/CipStatus.h"
#include "codec/Encapsulation.h"
#include "net/TcpConnection.h"
#include "utils/Logger.h"

namespace eipScanner {

using codec::DecodeResult;
using codec::DecodeStatus;
using codec::EncapsulationHeader;
using utils::Logger;
using utils::LogLevel;

namespace {

// One whole message, plus room for the next read.
constexpr size_t kStreamBufferSize =
    codec::kEncapsulationHeaderSize + codec::kMaxEncapsulationDataLength + 4096;

const char* commandName(uint16_t command) {
    switch (command) {
        case codec::kCommandRegisterSession:
            return "RegisterSession";
        case codec::kCommandUnRegisterSession:
            return "UnRegisterSession";
        case codec::kCommandSendRRData:
            return "SendRRData";
        default:
            return "encapsulation request";
    }
}

}  // namespace

struct SessionInfo::Impl {
    const std::string host;
    const uint16_t port;
    net::TcpConnection connection;
    uint32_t sessionHandle = 0;
    net::Clock::time_point lastSent = net::Clock::now();
    uint64_t nextContext = 1;
    std::vector<uint8_t> stream = std::vector<uint8_t>(kStreamBufferSize);
    size_t buffered = 0;  // bytes of `stream` received and not yet consumed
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
        const DecodeResult result = codec::decodeRegisterSessionReplyData(reply);
        if (!result.ok()) {
            fail("RegisterSession reply from " + connection.peerText() +
                 " not understood: " + result.reason);
        }
        if (sessionHandle == 0) {
            fail("RegisterSession reply from " + connection.peerText() +
                 " without a session handle");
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
        buffered = 0;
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

    void consume(size_t count) noexcept {
        std::memmove(stream.data(), stream.data() + count, buffered - count);
        buffered -= count;
    }

    // Sends `command` with `data` and returns the data of its reply.
    std::vector<uint8_t> exchange(uint16_t command, std::span<const uint8_t> data) {
        if (!alive) {
            reopen();
        }
        const net::Deadline deadline = net::Deadline::after(kReplyTimeout);
        EncapsulationHeader request;
        request.command = command;
        request.sessionHandle = sessionHandle;
        const uint64_t context = nextContext++;
        for (size_t i = 0; i < request.senderContext.size(); ++i) {
            request.senderContext[i] = static_cast<uint8_t>(context >> (8 * i));
        }
        const std::vector<uint8_t> message = codec::encodeEncapsulationMessage(request, data);
        try {
            connection.sendAll(message, deadline);
            lastSent = net::Clock::now();
        } catch (const std::exception& e) {
            fail(e.what());
        }
        for (;;) {
            EncapsulationHeader header;
            std::span<const uint8_t> replyData;
            const DecodeResult result = codec::splitEncapsulationMessage(
                std::span<const uint8_t>(stream.data(), buffered), header, replyData);
            if (result.status == DecodeStatus::malformed) {
                fail("malformed reply from " + connection.peerText() + ": " + result.reason);
            }
            if (result.ok()) {
                const size_t length = codec::kEncapsulationHeaderSize + replyData.size();
                if (header.command != command || header.senderContext != request.senderContext) {
                    // A late reply to a request that timed out, or something unasked for.
                    Logger(LogLevel::DEBUG) << "Ignoring encapsulation message 0x" << std::hex
                                            << header.command << " from " << connection.peerText();
                    consume(length);
                    continue;
                }
                if (header.status != codec::kEncapsulationSuccess) {
                    consume(length);
                    throw std::runtime_error(std::string(commandName(command)) + " refused by " +
                                             connection.peerText() + ": " +
                                             codec::describeEncapsulationStatus(header.status));
                }
                if (sessionHandle != 0 && header.sessionHandle != sessionHandle) {
                    fail(std::string(commandName(command)) + " reply from " +
                         connection.peerText() + " for another session handle");
                }
                std::vector<uint8_t> reply(replyData.begin(), replyData.end());
                if (sessionHandle == 0) {
                    sessionHandle = header.sessionHandle;
                }
                consume(length);
                return reply;
            }
            // Not enough bytes yet: read more (there is always room, see kStreamBufferSize).
            size_t got = 0;
            try {
                got = connection.receive(
                    std::span<uint8_t>(stream.data() + buffered, stream.size() - buffered),
                    deadline);
            } catch (const std::exception& e) {
                if (deadline.passed()) {
                    throw std::runtime_error(std::string("no ") + commandName(command) +
                                             " reply from " + connection.peerText() + " within " +
                                             std::to_string(kReplyTimeout.count()) + " ms");
                }
                fail(e.what());
            }
            if (got == 0) {
                fail("session closed by " + connection.peerText() + " while waiting for the " +
                     commandName(command) + " reply");
            }
            buffered += got;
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
            const auto state = connection.receiveNow(
                std::span<uint8_t>(stream.data() + buffered, stream.size() - buffered), got);
            if (state == net::TcpConnection::ReadNow::closed) {
                markDead();
                return false;
            }
            if (state == net::TcpConnection::ReadNow::nothing) {
                return true;
            }
            buffered += got;
            // Unsolicited messages: nothing we asked for is pending, so drop them.
            for (;;) {
                EncapsulationHeader header;
                std::span<const uint8_t> data;
                const DecodeResult result = codec::splitEncapsulationMessage(
                    std::span<const uint8_t>(stream.data(), buffered), header, data);
                if (result.status == DecodeStatus::malformed) {
                    markDead();
                    return false;
                }
                if (!result.ok()) {
                    break;
                }
                consume(codec::kEncapsulationHeaderSize + data.size());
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
