#include "codec/ForwardOpen.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "codec/ByteReader.h"

namespace eipScanner::codec {

namespace {

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// One direction's parameters with the Class 1 additions to its size.
uint32_t parametersWithAdditions(const char* direction, uint32_t parameters, bool class1,
                                 bool realTimeFormat, bool large) {
    if (!large && parameters > 0xFFFF) {
        throw std::invalid_argument(std::string(direction) + " network connection parameters " +
                                    hex(parameters) +
                                    " do not fit the 16-bit word of a standard Forward Open");
    }
    const uint32_t size = connectionSize(parameters, large);
    const uint32_t added =
        class1 ? kSequenceCountSize + (realTimeFormat ? kRunIdleHeaderSize : 0U) : 0U;
    if (!large && size + added > kMaxStandardConnectionSize) {
        throw std::invalid_argument(std::string(direction) + " connection size " +
                                    std::to_string(size) + " plus " + std::to_string(added) +
                                    " bytes of Class 1 headers exceeds 511 bytes");
    }
    if (large && size + added > kMaxUnfragmentedConnectionSize) {
        throw std::invalid_argument(
            std::string(direction) + " connection size " + std::to_string(size) + " plus " +
            std::to_string(added) + " bytes of Class 1 headers exceeds " +
            std::to_string(kMaxUnfragmentedConnectionSize) +
            " bytes, the most one UDP datagram carries without IP fragmentation on Ethernet "
            "(1500-byte MTU)");
    }
    const uint32_t mask = large ? kLargeConnectionSizeMask : uint32_t{kConnectionSizeMask};
    return (parameters & ~mask) | (size + added);
}

void writeRequestHeader(ByteWriter& writer, uint8_t service) {
    writer.u8(service);
    writer.u8(static_cast<uint8_t>(sizeof kConnectionManagerPath / 2));
    writer.bytes(kConnectionManagerPath);
}

// Reads service, path size and path, and checks they address the Connection Manager
// with `service` (or, when given, `otherService`).
DecodeResult readRequestHeader(ByteReader& reader, uint8_t service, uint8_t& actualService,
                               uint8_t otherService = 0) {
    uint8_t pathWords = 0;
    std::span<const uint8_t> path;
    if (!reader.u8(actualService) || !reader.u8(pathWords) ||
        !reader.bytes(size_t{pathWords} * 2, path)) {
        return DecodeResult::incomplete("request header truncated");
    }
    if (actualService != service && (otherService == 0 || actualService != otherService)) {
        return DecodeResult::malformed("request for another service");
    }
    if (!std::equal(path.begin(), path.end(), std::begin(kConnectionManagerPath),
                    std::end(kConnectionManagerPath))) {
        return DecodeResult::malformed("request path is not the Connection Manager's");
    }
    return DecodeResult::success();
}

}  // namespace

ForwardOpenRequest makeForwardOpenRequest(const ConnectionParameters& record, bool large) {
    if (record.o2tRPI == 0 || record.t2oRPI == 0) {
        throw std::invalid_argument(std::string(record.o2tRPI == 0 ? "O\u2192T" : "T\u2192O") +
                                    " RPI of 0 microseconds is not valid");
    }
    if (record.connectionTimeoutMultiplier > kMaxTimeoutMultiplier) {
        throw std::invalid_argument("connection time-out multiplier " +
                                    std::to_string(record.connectionTimeoutMultiplier) +
                                    " is above 7");
    }
    const size_t pathBytes = record.connectionPath.size();
    if (pathBytes == 0) {
        throw std::invalid_argument("connection path is empty");
    }
    if (pathBytes % 2 != 0) {
        throw std::invalid_argument("connection path of " + std::to_string(pathBytes) +
                                    " bytes is not a whole number of 16-bit words");
    }
    if (pathBytes / 2 > kMaxPathWords) {
        throw std::invalid_argument("connection path longer than 255 words");
    }
    if (record.connectionPathSize != 0 && size_t{record.connectionPathSize} * 2 != pathBytes) {
        throw std::invalid_argument(
            "connection path size " + std::to_string(record.connectionPathSize) +
            " words does not match the " + std::to_string(pathBytes) + "-byte connection path");
    }
    const bool class1 = (record.transportTypeTrigger & kTransportClassMask) == kTransportClass1;

    ForwardOpenRequest request;
    request.large = large;
    request.priorityTimeTick = record.priorityTimeTick;
    request.timeoutTicks = record.timeoutTicks;
    request.o2tConnectionId = record.o2tNetworkConnectionId;
    request.t2oConnectionId = record.t2oNetworkConnectionId;
    request.connectionSerialNumber = record.connectionSerialNumber;
    request.originatorVendorId = record.originatorVendorId;
    request.originatorSerialNumber = record.originatorSerialNumber;
    request.connectionTimeoutMultiplier = record.connectionTimeoutMultiplier;
    request.o2tRpi = record.o2tRPI;
    request.o2tParameters = parametersWithAdditions("O\u2192T", record.o2tNetworkConnectionParams,
                                                    class1, record.o2tRealTimeFormat, large);
    request.t2oRpi = record.t2oRPI;
    request.t2oParameters = parametersWithAdditions("T\u2192O", record.t2oNetworkConnectionParams,
                                                    class1, record.t2oRealTimeFormat, large);
    request.transportTypeTrigger = record.transportTypeTrigger;
    request.connectionPath = record.connectionPath;
    return request;
}

std::vector<uint8_t> encodeForwardOpenRequest(const ForwardOpenRequest& request) {
    std::vector<uint8_t> message(
        2 + sizeof kConnectionManagerPath +
        (request.large ? kLargeForwardOpenFixedSize : kForwardOpenFixedSize) +
        request.connectionPath.size());
    ByteWriter writer(message);
    writeRequestHeader(writer, request.large ? kServiceLargeForwardOpen : kServiceForwardOpen);
    writer.u8(request.priorityTimeTick);
    writer.u8(request.timeoutTicks);
    writer.u32(request.o2tConnectionId);
    writer.u32(request.t2oConnectionId);
    writer.u16(request.connectionSerialNumber);
    writer.u16(request.originatorVendorId);
    writer.u32(request.originatorSerialNumber);
    writer.u8(request.connectionTimeoutMultiplier);
    writer.zeros(3);  // reserved
    const auto parameters = [&](uint32_t value) {
        if (request.large) {
            writer.u32(value);
        } else {
            writer.u16(static_cast<uint16_t>(value));
        }
    };
    writer.u32(request.o2tRpi);
    parameters(request.o2tParameters);
    writer.u32(request.t2oRpi);
    parameters(request.t2oParameters);
    writer.u8(request.transportTypeTrigger);
    writer.u8(static_cast<uint8_t>(request.connectionPath.size() / 2));
    writer.bytes(request.connectionPath);
    message.resize(writer.size());
    return message;
}

DecodeResult decodeForwardOpenRequest(std::span<const uint8_t> message, ForwardOpenRequest& out) {
    ByteReader reader(message);
    uint8_t service = 0;
    if (const DecodeResult header =
            readRequestHeader(reader, kServiceForwardOpen, service, kServiceLargeForwardOpen);
        !header.ok()) {
        return header;
    }
    ForwardOpenRequest request;
    request.large = service == kServiceLargeForwardOpen;
    const auto parameters = [&](uint32_t& value) {
        uint16_t word = 0;
        if (request.large) {
            return reader.u32(value);
        }
        const bool read = reader.u16(word);
        value = word;
        return read;
    };
    uint8_t pathWords = 0;
    std::span<const uint8_t> path;
    if (!reader.u8(request.priorityTimeTick) || !reader.u8(request.timeoutTicks) ||
        !reader.u32(request.o2tConnectionId) || !reader.u32(request.t2oConnectionId) ||
        !reader.u16(request.connectionSerialNumber) || !reader.u16(request.originatorVendorId) ||
        !reader.u32(request.originatorSerialNumber) ||
        !reader.u8(request.connectionTimeoutMultiplier) || !reader.skip(3) ||
        !reader.u32(request.o2tRpi) || !parameters(request.o2tParameters) ||
        !reader.u32(request.t2oRpi) || !parameters(request.t2oParameters) ||
        !reader.u8(request.transportTypeTrigger) || !reader.u8(pathWords)) {
        return DecodeResult::incomplete("Forward Open request truncated");
    }
    if (!reader.bytes(size_t{pathWords} * 2, path)) {
        return DecodeResult::incomplete("Forward Open connection path truncated");
    }
    if (!reader.atEnd()) {
        return DecodeResult::malformed("bytes after the Forward Open connection path");
    }
    request.connectionPath.assign(path.begin(), path.end());
    out = std::move(request);
    return DecodeResult::success();
}

std::vector<uint8_t> encodeForwardCloseRequest(const ForwardCloseRequest& request) {
    std::vector<uint8_t> message(2 + sizeof kConnectionManagerPath + kForwardCloseFixedSize +
                                 request.connectionPath.size());
    ByteWriter writer(message);
    writeRequestHeader(writer, kServiceForwardClose);
    writer.u8(request.priorityTimeTick);
    writer.u8(request.timeoutTicks);
    writer.u16(request.connectionSerialNumber);
    writer.u16(request.originatorVendorId);
    writer.u32(request.originatorSerialNumber);
    writer.u8(static_cast<uint8_t>(request.connectionPath.size() / 2));
    writer.u8(0);  // reserved
    writer.bytes(request.connectionPath);
    message.resize(writer.size());
    return message;
}

DecodeResult decodeForwardCloseRequest(std::span<const uint8_t> message, ForwardCloseRequest& out) {
    ByteReader reader(message);
    uint8_t service = 0;
    if (const DecodeResult header = readRequestHeader(reader, kServiceForwardClose, service);
        !header.ok()) {
        return header;
    }
    ForwardCloseRequest request;
    uint8_t pathWords = 0;
    std::span<const uint8_t> path;
    if (!reader.u8(request.priorityTimeTick) || !reader.u8(request.timeoutTicks) ||
        !reader.u16(request.connectionSerialNumber) || !reader.u16(request.originatorVendorId) ||
        !reader.u32(request.originatorSerialNumber) || !reader.u8(pathWords) || !reader.skip(1)) {
        return DecodeResult::incomplete("Forward Close request truncated");
    }
    if (!reader.bytes(size_t{pathWords} * 2, path)) {
        return DecodeResult::incomplete("Forward Close connection path truncated");
    }
    if (!reader.atEnd()) {
        return DecodeResult::malformed("bytes after the Forward Close connection path");
    }
    request.connectionPath.assign(path.begin(), path.end());
    out = std::move(request);
    return DecodeResult::success();
}

DecodeResult decodeCipReply(std::span<const uint8_t> message, CipReply& out) {
    ByteReader reader(message);
    uint8_t service = 0;
    uint8_t reserved = 0;
    uint8_t generalStatus = 0;
    uint8_t words = 0;
    if (!reader.u8(service) || !reader.u8(reserved) || !reader.u8(generalStatus) ||
        !reader.u8(words)) {
        return DecodeResult::incomplete("CIP reply header truncated");
    }
    if ((service & kReplyServiceBit) == 0) {
        return DecodeResult::malformed("CIP reply without the reply bit");
    }
    if (reader.remaining() < size_t{words} * 2) {
        return DecodeResult::incomplete("CIP additional status truncated");
    }
    CipReply reply;
    reply.service = static_cast<uint8_t>(service & ~kReplyServiceBit);
    reply.generalStatus = generalStatus;
    reply.additionalStatus.resize(words);  // at most 255, and the bytes are there
    for (uint16_t& word : reply.additionalStatus) {
        (void)reader.u16(word);
    }
    reply.data = reader.rest();
    out = std::move(reply);
    return DecodeResult::success();
}

std::vector<uint8_t> encodeCipReply(uint8_t service, uint8_t generalStatus,
                                    std::span<const uint16_t> additionalStatus,
                                    std::span<const uint8_t> data) {
    const size_t words = std::min<size_t>(additionalStatus.size(), 255);
    std::vector<uint8_t> message(4 + words * 2 + data.size());
    ByteWriter writer(message);
    writer.u8(static_cast<uint8_t>(service | kReplyServiceBit));
    writer.u8(0);  // reserved
    writer.u8(generalStatus);
    writer.u8(static_cast<uint8_t>(words));
    for (size_t i = 0; i < words; ++i) {
        writer.u16(additionalStatus[i]);
    }
    writer.bytes(data);
    return message;
}

DecodeResult decodeForwardOpenReplyData(std::span<const uint8_t> data, ForwardOpenReply& out) {
    ByteReader reader(data);
    ForwardOpenReply reply;
    uint8_t words = 0;
    std::span<const uint8_t> application;
    if (!reader.u32(reply.o2tConnectionId) || !reader.u32(reply.t2oConnectionId) ||
        !reader.u16(reply.connectionSerialNumber) || !reader.u16(reply.originatorVendorId) ||
        !reader.u32(reply.originatorSerialNumber) || !reader.u32(reply.o2tApi) ||
        !reader.u32(reply.t2oApi) || !reader.u8(words) || !reader.skip(1)) {
        return DecodeResult::incomplete("Forward Open reply truncated");
    }
    if (!reader.bytes(size_t{words} * 2, application)) {
        return DecodeResult::incomplete("Forward Open application reply truncated");
    }
    if (!reader.atEnd()) {
        return DecodeResult::malformed("bytes after the Forward Open reply");
    }
    reply.applicationReply.assign(application.begin(), application.end());
    out = std::move(reply);
    return DecodeResult::success();
}

std::vector<uint8_t> encodeForwardOpenReplyData(const ForwardOpenReply& reply) {
    const size_t words = std::min<size_t>(reply.applicationReply.size() / 2, kMaxPathWords);
    std::vector<uint8_t> data(kForwardOpenReplySize + words * 2);
    ByteWriter writer(data);
    writer.u32(reply.o2tConnectionId);
    writer.u32(reply.t2oConnectionId);
    writer.u16(reply.connectionSerialNumber);
    writer.u16(reply.originatorVendorId);
    writer.u32(reply.originatorSerialNumber);
    writer.u32(reply.o2tApi);
    writer.u32(reply.t2oApi);
    writer.u8(static_cast<uint8_t>(words));
    writer.u8(0);  // reserved
    writer.bytes(std::span(reply.applicationReply).first(words * 2));
    return data;
}

DecodeResult decodeForwardCloseReplyData(std::span<const uint8_t> data, ForwardCloseReply& out) {
    ByteReader reader(data);
    ForwardCloseReply reply;
    uint8_t words = 0;
    std::span<const uint8_t> application;
    if (!reader.u16(reply.connectionSerialNumber) || !reader.u16(reply.originatorVendorId) ||
        !reader.u32(reply.originatorSerialNumber) || !reader.u8(words) || !reader.skip(1)) {
        return DecodeResult::incomplete("Forward Close reply truncated");
    }
    if (!reader.bytes(size_t{words} * 2, application)) {
        return DecodeResult::incomplete("Forward Close application reply truncated");
    }
    if (!reader.atEnd()) {
        return DecodeResult::malformed("bytes after the Forward Close reply");
    }
    reply.applicationReply.assign(application.begin(), application.end());
    out = std::move(reply);
    return DecodeResult::success();
}

std::vector<uint8_t> encodeForwardCloseReplyData(const ForwardCloseReply& reply) {
    const size_t words = std::min<size_t>(reply.applicationReply.size() / 2, kMaxPathWords);
    std::vector<uint8_t> data(kForwardCloseReplySize + words * 2);
    ByteWriter writer(data);
    writer.u16(reply.connectionSerialNumber);
    writer.u16(reply.originatorVendorId);
    writer.u32(reply.originatorSerialNumber);
    writer.u8(static_cast<uint8_t>(words));
    writer.u8(0);  // reserved
    writer.bytes(std::span(reply.applicationReply).first(words * 2));
    return data;
}

std::vector<uint8_t> encodeUnconnectedCpf(std::span<const uint8_t> request,
                                          std::optional<SocketAddress> t2oAddress) {
    std::vector<uint8_t> cpf(2 + 3 * kCpfItemHeaderSize + request.size() +
                             kSocketAddressItemLength);
    ByteWriter writer(cpf);
    writer.u16(t2oAddress ? 3 : 2);
    writeCpfItem(writer, kItemNullAddress, {});
    writeCpfItem(writer, kItemUnconnectedData, request);
    if (t2oAddress) {
        writeCpfItem(writer, kItemSocketAddressTtoO, encodeSocketAddress(*t2oAddress));
    }
    cpf.resize(writer.size());
    return cpf;
}

DecodeResult decodeUnconnectedReply(std::span<const uint8_t> cpf, UnconnectedReply& out) {
    CpfList list;
    if (const DecodeResult result = decodeCpf(cpf, list); !result.ok()) {
        return result;
    }
    // Vol. 2, 2-6.2: the address item comes first, the data item second.
    if (list.count < 2) {
        return DecodeResult::malformed("unconnected reply with fewer than two CPF items");
    }
    if (list.items[0].type != kItemNullAddress || !list.items[0].data.empty()) {
        return DecodeResult::malformed("unconnected reply without a null address item");
    }
    if (list.items[1].type != kItemUnconnectedData) {
        return DecodeResult::malformed("unconnected reply without an unconnected data item");
    }
    UnconnectedReply reply;
    reply.message = list.items[1].data;
    reply.uncountedBytes = list.uncountedBytes;
    for (size_t i = 2; i < list.count; ++i) {
        const CpfItem& item = list.items[i];
        if (item.type != kItemSocketAddressOtoT && item.type != kItemSocketAddressTtoO) {
            continue;  // items we do not use are allowed
        }
        SocketAddress address;
        const DecodeResult result = decodeSocketAddress(item.data, address);
        if (!result.ok()) {
            return DecodeResult::malformed(result.reason);
        }
        (item.type == kItemSocketAddressOtoT ? reply.o2tAddress : reply.t2oAddress) = address;
    }
    out = reply;
    return DecodeResult::success();
}

}  // namespace eipScanner::codec
