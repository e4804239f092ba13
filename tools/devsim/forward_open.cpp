// The Connection Manager: SendRRData, Forward Open with its checks, Forward Close.
#include "device.h"

#include <algorithm>

#include "internal.h"

namespace devsim {

void Device::handleSendRRData(Session& s, const wire::EncapHeader& h, wire::Bytes data) {
    if (s.handle == 0 || h.session != s.handle) {
        reply(s, h, wire::encap_status::kInvalidSession);
        return;
    }
    auto rr = wire::decodeRRData(data);
    const wire::CpfItem* request = rr ? rr->cpf.find(wire::item::kUnconnectedData) : nullptr;
    if (!rr || rr->cpf.count < 2 || rr->cpf.items[0].type != wire::item::kNullAddress ||
        !rr->cpf.items[0].data.empty() || request == nullptr) {
        reply(s, h, wire::encap_status::kIncorrectData);
        return;
    }
    auto mr = wire::decodeMrRequest(request->data);
    std::vector<uint8_t> mrReply;
    wire::Writer w(mrReply);
    bool opened = false;
    if (!mr) {
        uint8_t svc = request->data.empty() ? 0 : request->data[0];
        wire::encodeMrReplyHeader(w, svc, wire::general_status::kPathSegmentError, {});
    } else if (!wire::isConnectionManagerPath(mr->path)) {
        wire::encodeMrReplyHeader(w, mr->service, wire::general_status::kPathDestinationUnknown,
                                  {});
    } else if (mr->service == wire::service::kForwardOpen ||
               (mr->service == wire::service::kLargeForwardOpen && !options_.noLargeForwardOpen)) {
        mrReply = forwardOpen(s, rr->cpf, mr->data, mr->service == wire::service::kLargeForwardOpen,
                              opened);
    } else if (mr->service == wire::service::kForwardClose) {
        mrReply = forwardClose(mr->data);
    } else {
        wire::encodeMrReplyHeader(w, mr->service, wire::general_status::kServiceNotSupported, {});
    }

    std::vector<uint8_t> body;
    wire::Writer b(body);
    b.u32(0);  // interface handle
    b.u16(0);  // timeout
    b.u16(opened ? 3 : 2);
    b.u16(wire::item::kNullAddress);
    b.u16(0);
    b.u16(wire::item::kUnconnectedData);
    b.u16(static_cast<uint16_t>(mrReply.size()));
    b.bytes(mrReply);
    if (opened) {
        // Where the originator sends O->T data: our I/O port, address 0 = this host.
        wire::encodeSocketAddressItem(b, wire::item::kSockaddrO2T, {options_.ioPort, 0});
    }
    const wire::CpfItem* t2oAddress = rr->cpf.find(wire::item::kSockaddrT2O);
    if (options_.uncountedItem && t2oAddress != nullptr) {
        // As some adapters do: the originator's own T->O socket address item echoed after
        // the items, not counted in the item count.
        b.u16(wire::item::kSockaddrT2O);
        b.u16(static_cast<uint16_t>(t2oAddress->data.size()));
        b.bytes(t2oAddress->data);
    }
    if (opened && earlyData_ > 0) {
        s.holdUntil = Clock::now() + earlyHold_;  // this reply, and any after it, wait
    }
    reply(s, h, wire::encap_status::kSuccess, body);
    if (opened && options_.closeSessionAfterOpen) {
        s.closeAfterFlush = true;
        s.keepConnections = true;
        s.closeReason = "after the Forward Open";
    }
}

std::vector<uint8_t> Device::refuseOpen(const wire::ForwardOpen& f, uint16_t extended,
                                        std::optional<uint16_t> second) {
    ++stats_.refused;
    emit("event forward-open-refused status=" + hex(extended, 4) + " serial=" + hex(f.serial, 4));
    std::vector<uint8_t> out;
    wire::Writer w(out);
    wire::encodeConnectionFailure(
        w, f.large ? wire::service::kLargeForwardOpen : wire::service::kForwardOpen, extended,
        second, f.serial, f.vendor, f.originatorSerial);
    return out;
}

std::vector<uint8_t> Device::forwardOpen(Session& s, const wire::Cpf& cpf, wire::Bytes data,
                                         bool large, bool& success) {
    using namespace wire::extended_status;
    success = false;
    wire::DecodeError error = wire::DecodeError::kNone;
    auto f = wire::decodeForwardOpen(data, large, error);
    if (!f) {
        ++stats_.refused;
        std::vector<uint8_t> out;
        wire::Writer w(out);
        wire::encodeMrReplyHeader(
            w, large ? wire::service::kLargeForwardOpen : wire::service::kForwardOpen,
            error == wire::DecodeError::kTooMuchData ? wire::general_status::kTooMuchData
                                                     : wire::general_status::kNotEnoughData,
            {});
        return out;
    }
    if (refuse_) {
        return refuseOpen(*f, *refuse_, refuseSize_);
    }
    for (const auto& [id, c] : connections_) {
        if (c.serial == f->serial && c.vendor == f->vendor &&
            c.originatorSerial == f->originatorSerial) {
            return refuseOpen(*f, kConnectionInUse);
        }
    }
    if (f->transport != 0x01) {
        return refuseOpen(*f, kTransportNotSupported);
    }
    if (wire::ncpType(f->o2tParams, large) != wire::kNcpTypePointToPoint ||
        wire::ncpType(f->t2oParams, large) != wire::kNcpTypePointToPoint) {
        return refuseOpen(*f, kInvalidNetworkParameter);
    }
    if (f->o2tRpi == 0 || f->t2oRpi == 0) {
        return refuseOpen(*f, kRpiNotSupported);
    }
    auto path = wire::decodeConnectionPath(f->path);
    if (!path || path->classId != 0x04 ||
        (options_.configAssembly && path->configInstance != *options_.configAssembly) ||
        (options_.o2tAssembly && path->o2tPoint != *options_.o2tAssembly) ||
        (options_.t2oAssembly && path->t2oPoint != *options_.t2oAssembly)) {
        return refuseOpen(*f, kInvalidSegment);
    }
    // Sizes on the wire count the 2-byte sequence count, and for O->T the run/idle header.
    const uint16_t o2tExpected = static_cast<uint16_t>(6 + options_.o2tSize.value_or(0));
    if (wire::ncpSize(f->o2tParams, large) != o2tExpected) {
        return refuseOpen(*f, kInvalidO2TSize, o2tExpected);
    }
    const uint16_t t2oRequested = wire::ncpSize(f->t2oParams, large);
    if (options_.t2oSize ? t2oRequested != *options_.t2oSize + 2
                         : t2oRequested < 2 || t2oRequested > wire::kMaxT2oData + 2) {
        return refuseOpen(
            *f, kInvalidConnectionSize,
            static_cast<uint16_t>(
                options_.t2oSize.value_or(t2oRequested < 2 ? 0 : wire::kMaxT2oData) + 2));
    }
    uint16_t t2oPort = 2222;
    if (const wire::CpfItem* item = cpf.find(wire::item::kSockaddrT2O)) {
        auto address = wire::decodeSocketAddress(item->data);
        if (!address || address->port == 0) {
            return refuseOpen(*f, kInvalidNetworkParameter);
        }
        t2oPort = address->port;
    }
    if (connections_.size() >= kMaxConnections) {
        return refuseOpen(*f, kOutOfConnections);
    }
    while (connections_.count(nextO2TId_) != 0 || nextO2TId_ == 0) {
        ++nextO2TId_;
    }

    Connection c;
    c.sessionId = s.id;
    c.o2tId = nextO2TId_++;
    c.t2oId = f->t2oId;  // point-to-point: the originator's choice (CIP Vol. 1, 3-5.4.1.1)
    c.serial = f->serial;
    c.vendor = f->vendor;
    c.originatorSerial = f->originatorSerial;
    c.destination = s.peer;
    c.destination.sin_port = htons(t2oPort);
    c.t2oSize = static_cast<uint16_t>(t2oRequested - 2);
    c.o2tLength = wire::ncpSize(f->o2tParams, large);
    const uint32_t t2oApi = options_.apiUs.value_or(f->t2oRpi);
    const uint32_t o2tApi = options_.apiUs.value_or(f->o2tRpi);
    c.t2oApi = std::chrono::microseconds(t2oApi);
    // CIP Vol. 1, 3-4.4.9: time-out = 4 << multiplier times the API (multipliers above 7 are
    // reserved; taken as 7).
    const unsigned multiplier = std::min<unsigned>(f->multiplier, 7);
    c.o2tTimeout = std::chrono::microseconds(uint64_t{4} << multiplier) * uint64_t{o2tApi};
    auto now = Clock::now();
    c.nextDue = now + c.t2oApi;
    if (options_.produceFor) {
        c.produceUntil = now + *options_.produceFor;
    }
    c.lastO2T = now;
    c.scratch.resize(c.t2oSize);

    wire::OpenGrant grant{c.o2tId, c.t2oId, o2tApi, t2oApi};
    std::vector<uint8_t> out;
    wire::Writer w(out);
    wire::encodeForwardOpenSuccess(w, *f, grant);
    ++stats_.forwardOpens;
    success = true;
    emit("event forward-open t2o_id=" + hex(c.t2oId, 8) + " o2t_id=" + hex(c.o2tId, 8) +
         " t2o_port=" + std::to_string(t2oPort) + " rpi=" + std::to_string(f->t2oRpi) +
         " o2t_rpi=" + std::to_string(f->o2tRpi) + " api=" + std::to_string(t2oApi) +
         " size=" + std::to_string(c.t2oSize) + " mult=" + std::to_string(f->multiplier) +
         " o2t_params=" + hex(f->o2tParams, large ? 8 : 4) +
         " t2o_params=" + hex(f->t2oParams, large ? 8 : 4) + " large=" + (large ? "1" : "0") +
         " transport=" + hex(f->transport, 2) + " serial=" + hex(f->serial, 4) +
         " vendor=" + hex(f->vendor, 4) + " orig_serial=" + hex(f->originatorSerial, 8) +
         " path=" + hexBytes(f->path));
    Connection& made = connections_.emplace(c.o2tId, std::move(c)).first->second;
    if (earlyData_ > 0) {
        // Data before the reply: a burst now, the cyclic packets one API after the reply.
        for (uint64_t i = 0; i < earlyData_; ++i) {
            sendPacket(made);
        }
        batch_.flush();
        made.nextDue = Clock::now() + earlyHold_ + made.t2oApi;
        made.lastO2T = Clock::now() + earlyHold_;  // its watchdog starts with the reply
    }
    return out;
}

std::vector<uint8_t> Device::forwardClose(wire::Bytes data) {
    std::vector<uint8_t> out;
    wire::Writer w(out);
    wire::DecodeError error = wire::DecodeError::kNone;
    auto f = wire::decodeForwardClose(data, error);
    if (!f) {
        wire::encodeMrReplyHeader(w, wire::service::kForwardClose,
                                  error == wire::DecodeError::kTooMuchData
                                      ? wire::general_status::kTooMuchData
                                      : wire::general_status::kNotEnoughData,
                                  {});
        return out;
    }
    auto it = std::find_if(connections_.begin(), connections_.end(), [&](const auto& entry) {
        const Connection& c = entry.second;
        return c.serial == f->serial && c.vendor == f->vendor &&
               c.originatorSerial == f->originatorSerial;
    });
    if (it == connections_.end()) {
        emit("event forward-close-unknown serial=" + hex(f->serial, 4));
        wire::encodeConnectionFailure(w, wire::service::kForwardClose,
                                      wire::extended_status::kConnectionNotFound, std::nullopt,
                                      f->serial, f->vendor, f->originatorSerial);
        return out;
    }
    emit("event forward-close t2o_id=" + hex(it->second.t2oId, 8) + " o2t_id=" +
         hex(it->second.o2tId, 8) + " serial=" + hex(f->serial, 4) + " path=" + hexBytes(f->path));
    connections_.erase(it);
    ++stats_.forwardCloses;
    wire::encodeForwardCloseSuccess(w, *f);
    return out;
}

}  // namespace devsim
