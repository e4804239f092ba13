#include "ScriptedTarget.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "codec/ByteReader.h"
#include "codec/Cpf.h"

namespace eipTest {

using namespace eipScanner::codec;

namespace {

sockaddr_in loopback(uint32_t address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    return a;
}

void bindTo(int fd, const sockaddr_in& address) {
    sockaddr generic{};
    std::memcpy(&generic, &address, sizeof address);
    if (::bind(fd, &generic, sizeof address) != 0) {
        throw std::runtime_error(std::string("scripted target bind: ") + std::strerror(errno));
    }
}

uint16_t localPort(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    sockaddr generic{};
    ::getsockname(fd, &generic, &length);
    std::memcpy(&a, &generic, sizeof a);
    return ntohs(a.sin_port);
}

void writeAll(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
}

}  // namespace

ScriptedTarget::ScriptedTarget() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bindTo(listener_, loopback(INADDR_LOOPBACK, 0));
    ::listen(listener_, 4);
    tcpPort_ = localPort(listener_);
    udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    bindTo(udp_, loopback(INADDR_LOOPBACK, 0));
    udpPort_ = localPort(udp_);
    script_ = [this](const EncapsulationHeader& h, std::span<const uint8_t> d) {
        return defaultReply(h, d);
    };
    thread_ = std::thread([this] { run(); });
}

ScriptedTarget::~ScriptedTarget() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    ::close(udp_);
}

void ScriptedTarget::setScript(Script script) {
    const std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
}

std::vector<ForwardOpenRequest> ScriptedTarget::forwardOpens() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return forwardOpens_;
}

std::vector<std::optional<SocketAddress>> ScriptedTarget::t2oAddresses() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return t2oAddresses_;
}

std::vector<ForwardCloseRequest> ScriptedTarget::forwardCloses() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return forwardCloses_;
}

void ScriptedTarget::dropSession(bool reset) {
    const int fd = client_.load();
    if (fd < 0) {
        return;
    }
    if (reset) {
        const linger hard{1, 0};  // close with RST
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::shutdown(fd, SHUT_RDWR);
}

void ScriptedTarget::run() {
    while (!stop_) {
        pollfd pfd{listener_, POLLIN, 0};
        if (::poll(&pfd, 1, 20) <= 0) {
            continue;
        }
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) {
            continue;
        }
        client_ = client;
        serve(client);
        client_ = -1;
        ::close(client);
    }
}

void ScriptedTarget::serve(int client) {
    Bytes buffer;
    uint8_t chunk[4096];
    while (!stop_) {
        pollfd pfd{client, POLLIN, 0};
        if (::poll(&pfd, 1, 20) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return;
        }
        buffer.insert(buffer.end(), chunk, chunk + n);
        for (;;) {
            EncapsulationHeader header;
            std::span<const uint8_t> data;
            if (!splitEncapsulationMessage(buffer, header, data).ok()) {
                break;
            }
            ++requests_;
            std::optional<Reply> reply;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                reply = script_(header, data);
            }
            const Bytes consumed(
                buffer.begin() + static_cast<long>(kEncapsulationHeaderSize + data.size()),
                buffer.end());
            buffer = consumed;
            if (!reply) {
                continue;
            }
            for (size_t i = 0; i < reply->chunks.size(); ++i) {
                if (i != 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                writeAll(client, reply->chunks[i]);
            }
            if (reply->closeAfter) {
                return;
            }
        }
    }
}

std::optional<Reply> ScriptedTarget::defaultReply(const EncapsulationHeader& header,
                                                  std::span<const uint8_t> data) {
    if (header.command == kCommandRegisterSession) {
        return Reply{{message(kCommandRegisterSession, kSessionHandle, 0, header.senderContext,
                              Bytes{0x01, 0x00, 0x00, 0x00})}};
    }
    if (header.command != kCommandSendRRData) {
        return std::nullopt;  // UnRegisterSession has no reply
    }
    std::span<const uint8_t> cpf;
    UnconnectedReply request;  // the same CPF shape as a reply: null address + data
    if (!decodeSendRRDataReplyData(data, cpf).ok() || !decodeUnconnectedReply(cpf, request).ok()) {
        return std::nullopt;
    }
    Bytes answer;
    if (ForwardOpenRequest open; decodeForwardOpenRequest(request.message, open).ok()) {
        forwardOpens_.push_back(open);
        t2oAddresses_.push_back(request.t2oAddress);
        answer = forwardOpenSuccess(open, kOtoTConnectionId, open.t2oRpi, udpPort_);
    } else if (ForwardCloseRequest close; decodeForwardCloseRequest(request.message, close).ok()) {
        forwardCloses_.push_back(close);
        ForwardCloseReply closed;
        closed.connectionSerialNumber = close.connectionSerialNumber;
        closed.originatorVendorId = close.originatorVendorId;
        closed.originatorSerialNumber = close.originatorSerialNumber;
        const Bytes cipReply =
            encodeCipReply(kServiceForwardClose, 0, {}, encodeForwardCloseReplyData(closed));
        Bytes items(2 + 8 + cipReply.size());
        ByteWriter writer(items);
        writer.u16(2);
        writeCpfItem(writer, kItemNullAddress, {});
        writeCpfItem(writer, kItemUnconnectedData, cipReply);
        answer = sendRRDataReply(items);
    } else {
        return std::nullopt;
    }
    return Reply{{message(kCommandSendRRData, kSessionHandle, 0, header.senderContext, answer)}};
}

Bytes ScriptedTarget::message(uint16_t command, uint32_t handle, uint32_t status,
                              const SenderContext& context, std::span<const uint8_t> data) {
    EncapsulationHeader header;
    header.command = command;
    header.sessionHandle = handle;
    header.status = status;
    header.senderContext = context;
    return encodeEncapsulationMessage(header, data);
}

Bytes ScriptedTarget::sendRRDataReply(std::span<const uint8_t> cpf) {
    return encodeSendRRDataData(0, cpf);
}

Bytes ScriptedTarget::forwardOpenSuccess(const ForwardOpenRequest& request, uint32_t o2tId,
                                         uint32_t api, uint16_t o2tPort) {
    ForwardOpenReply reply;
    reply.o2tConnectionId = o2tId;
    reply.t2oConnectionId = request.t2oConnectionId;
    reply.connectionSerialNumber = request.connectionSerialNumber;
    reply.originatorVendorId = request.originatorVendorId;
    reply.originatorSerialNumber = request.originatorSerialNumber;
    reply.o2tApi = api;
    reply.t2oApi = api;
    const Bytes cipReply =
        encodeCipReply(kServiceForwardOpen, 0, {}, encodeForwardOpenReplyData(reply));
    Bytes items(2 + 12 + cipReply.size() + kSocketAddressItemLength);
    ByteWriter writer(items);
    writer.u16(3);
    writeCpfItem(writer, kItemNullAddress, {});
    writeCpfItem(writer, kItemUnconnectedData, cipReply);
    writeCpfItem(writer, kItemSocketAddressOtoT, encodeSocketAddress(SocketAddress{o2tPort, 0}));
    return sendRRDataReply(items);
}

std::optional<Bytes> ScriptedTarget::receiveOtoT(std::chrono::milliseconds timeout) {
    pollfd pfd{udp_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) {
        return std::nullopt;
    }
    Bytes datagram(2048);
    const ssize_t n = ::recv(udp_, datagram.data(), datagram.size(), 0);
    if (n < 0) {
        return std::nullopt;
    }
    datagram.resize(static_cast<size_t>(n));
    return datagram;
}

void ScriptedTarget::sendFrom(uint32_t sourceAddress, uint16_t port,
                              std::span<const uint8_t> datagram) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    bindTo(fd, loopback(sourceAddress, 0));
    const sockaddr_in to = loopback(INADDR_LOOPBACK, port);
    sockaddr generic{};
    std::memcpy(&generic, &to, sizeof to);
    ::sendto(fd, datagram.data(), datagram.size(), 0, &generic, sizeof to);
    ::close(fd);
}

}  // namespace eipTest
