#include "ConnectionRequests.h"

#include <atomic>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "CipError.h"
#include "codec/CipStatus.h"
#include "codec/Encapsulation.h"
#include "utils/Logger.h"

namespace eipScanner {

using utils::Logger;
using utils::LogLevel;

namespace {

// Where O->T packets go when the reply names no port (EtherNet/IP Vol. 2, 3-3.1).
constexpr uint16_t kIoPort = 2222;
// SendRRData timeout field: targets ignore it for Forward Open (Vol. 2, 2-4.7.1).
constexpr uint16_t kSendRRDataTimeout = 0;

uint32_t randomSeed() {
    std::random_device device;
    return device();
}

// A connection serial number never used before in this process (0 is skipped).
uint16_t freshSerialNumber() {
    static std::atomic<uint16_t> next{static_cast<uint16_t>(randomSeed())};
    uint16_t serial = 0;
    while (serial == 0) {
        serial = next.fetch_add(1);
    }
    return serial;
}

// A T->O connection ID for the originator to propose, unique in this process.
uint32_t freshConnectionId() {
    static std::atomic<uint32_t> next{randomSeed()};
    uint32_t id = 0;
    while (id == 0) {
        id = next.fetch_add(1);
    }
    return id;
}

std::vector<uint8_t> encodeUnconnected(std::span<const uint8_t> request,
                                       std::optional<codec::SocketAddress> t2oAddress) {
    const std::vector<uint8_t> cpf = codec::encodeUnconnectedCpf(request, t2oAddress);
    return codec::encodeSendRRDataData(kSendRRDataTimeout, cpf);
}

// The Message Router reply in a SendRRData reply (decoded, with `service` checked);
// `unconnected` views into `replyData`.
codec::CipReply decodeUnconnected(const char* what, std::span<const uint8_t> replyData,
                                  uint8_t service, codec::UnconnectedReply& unconnected) {
    std::span<const uint8_t> replyCpf;
    codec::CipReply reply;
    codec::DecodeResult result = codec::decodeSendRRDataReplyData(replyData, replyCpf);
    if (result.ok()) {
        result = codec::decodeUnconnectedReply(replyCpf, unconnected);
    }
    if (result.ok()) {
        result = codec::decodeCipReply(unconnected.message, reply);
    }
    if (!result.ok()) {
        throw std::runtime_error(std::string("malformed ") + what + " reply: " + result.reason);
    }
    if (unconnected.uncountedBytes != 0) {
        Logger(LogLevel::DEBUG) << what << " reply: " << unconnected.uncountedBytes
                                << " bytes after the last counted CPF item ignored";
    }
    if (reply.service != service) {
        throw std::runtime_error(std::string("malformed ") + what +
                                 " reply: a reply to another service");
    }
    return reply;
}

}  // namespace

codec::ForwardOpenRequest prepareForwardOpen(const ConnectionParameters& parameters, bool large) {
    codec::ForwardOpenRequest request = codec::makeForwardOpenRequest(parameters, large);
    if (request.connectionSerialNumber == 0) {
        request.connectionSerialNumber = freshSerialNumber();
    }
    if (request.t2oConnectionId == 0) {
        request.t2oConnectionId = freshConnectionId();
    }
    return request;
}

std::vector<uint8_t> encodeForwardOpenData(const codec::ForwardOpenRequest& request,
                                           uint16_t t2oPort) {
    return encodeUnconnected(codec::encodeForwardOpenRequest(request),
                             codec::SocketAddress{t2oPort, 0});
}

ConnectionSettings settleForwardOpen(const codec::ForwardOpenRequest& request,
                                     const ConnectionParameters& parameters,
                                     std::span<const uint8_t> replyData, uint32_t deviceAddress) {
    codec::UnconnectedReply unconnected;
    const char* const what = request.large ? "Large Forward Open" : "Forward Open";
    const codec::CipReply reply = decodeUnconnected(
        what, replyData,
        request.large ? codec::kServiceLargeForwardOpen : codec::kServiceForwardOpen, unconnected);
    if (reply.generalStatus != codec::kGeneralStatusSuccess) {
        throw CipError(codec::describeCipError(std::string(what) + " refused", reply.generalStatus,
                                               reply.additionalStatus),
                       reply.generalStatus, reply.additionalStatus);
    }
    ConnectionSettings settings;
    const codec::DecodeResult result =
        codec::decodeForwardOpenReplyData(reply.data, settings.reply);
    if (!result.ok()) {
        throw std::runtime_error(std::string("malformed Forward Open reply: ") + result.reason);
    }
    if (settings.reply.connectionSerialNumber != request.connectionSerialNumber ||
        settings.reply.originatorVendorId != request.originatorVendorId ||
        settings.reply.originatorSerialNumber != request.originatorSerialNumber) {
        throw std::runtime_error("malformed Forward Open reply: it names another connection");
    }
    if (settings.reply.o2tApi == 0 || settings.reply.t2oApi == 0) {
        throw std::runtime_error("malformed Forward Open reply: an actual packet interval of 0");
    }
    settings.request = request;
    settings.o2tRealTimeFormat = parameters.o2tRealTimeFormat;
    settings.t2oRealTimeFormat = parameters.t2oRealTimeFormat;
    settings.deviceAddress = deviceAddress;
    settings.o2tAddress = deviceAddress;
    settings.o2tPort = kIoPort;
    if (unconnected.o2tAddress) {
        // Vol. 2, 2-6.3.2: address 0 means the sender's address.
        if (unconnected.o2tAddress->address != 0) {
            settings.o2tAddress = unconnected.o2tAddress->address;
        }
        if (unconnected.o2tAddress->port != 0) {
            settings.o2tPort = unconnected.o2tAddress->port;
        }
    }
    return settings;
}

std::vector<uint8_t> encodeForwardCloseData(const codec::ForwardOpenRequest& opened) {
    codec::ForwardCloseRequest request;
    request.priorityTimeTick = opened.priorityTimeTick;
    request.timeoutTicks = opened.timeoutTicks;
    request.connectionSerialNumber = opened.connectionSerialNumber;
    request.originatorVendorId = opened.originatorVendorId;
    request.originatorSerialNumber = opened.originatorSerialNumber;
    request.connectionPath = opened.connectionPath;
    return encodeUnconnected(codec::encodeForwardCloseRequest(request), std::nullopt);
}

void checkForwardCloseReply(std::span<const uint8_t> replyData) {
    codec::UnconnectedReply unconnected;
    const codec::CipReply reply =
        decodeUnconnected("Forward Close", replyData, codec::kServiceForwardClose, unconnected);
    if (reply.generalStatus != codec::kGeneralStatusSuccess) {
        throw CipError(codec::describeCipError("Forward Close refused", reply.generalStatus,
                                               reply.additionalStatus),
                       reply.generalStatus, reply.additionalStatus);
    }
    codec::ForwardCloseReply closed;
    const codec::DecodeResult result = codec::decodeForwardCloseReplyData(reply.data, closed);
    if (!result.ok()) {
        throw std::runtime_error(std::string("malformed Forward Close reply: ") + result.reason);
    }
}

}  // namespace eipScanner
