#include "wire.h"

#include <algorithm>
#include <cstring>

namespace devsim::wire {

// ---- Reader / Writer -------------------------------------------------------------------

bool Reader::u8(uint8_t& v) {
    if (remaining() < 1) {
        return false;
    }
    v = bytes_[pos_++];
    return true;
}

bool Reader::u16(uint16_t& v) {
    if (remaining() < 2) {
        return false;
    }
    v = static_cast<uint16_t>(bytes_[pos_] | (bytes_[pos_ + 1] << 8));
    pos_ += 2;
    return true;
}

bool Reader::u32(uint32_t& v) {
    if (remaining() < 4) {
        return false;
    }
    v = static_cast<uint32_t>(bytes_[pos_]) | (static_cast<uint32_t>(bytes_[pos_ + 1]) << 8) |
        (static_cast<uint32_t>(bytes_[pos_ + 2]) << 16) |
        (static_cast<uint32_t>(bytes_[pos_ + 3]) << 24);
    pos_ += 4;
    return true;
}

bool Reader::u16be(uint16_t& v) {
    if (remaining() < 2) {
        return false;
    }
    v = static_cast<uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
    pos_ += 2;
    return true;
}

bool Reader::u32be(uint32_t& v) {
    if (remaining() < 4) {
        return false;
    }
    v = (static_cast<uint32_t>(bytes_[pos_]) << 24) |
        (static_cast<uint32_t>(bytes_[pos_ + 1]) << 16) |
        (static_cast<uint32_t>(bytes_[pos_ + 2]) << 8) | static_cast<uint32_t>(bytes_[pos_ + 3]);
    pos_ += 4;
    return true;
}

bool Reader::take(size_t n, Bytes& out) {
    if (remaining() < n) {
        return false;
    }
    out = bytes_.subspan(pos_, n);
    pos_ += n;
    return true;
}

bool Reader::skip(size_t n) {
    if (remaining() < n) {
        return false;
    }
    pos_ += n;
    return true;
}

void Writer::u16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v & 0xFFu));
    out_.push_back(static_cast<uint8_t>(v >> 8));
}

void Writer::u32(uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) {
        out_.push_back(static_cast<uint8_t>(v >> shift));
    }
}

void Writer::u16be(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v & 0xFFu));
}

void Writer::u32be(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out_.push_back(static_cast<uint8_t>(v >> shift));
    }
}

void Writer::patchU16(size_t at, uint16_t v) {
    out_.at(at) = static_cast<uint8_t>(v & 0xFFu);
    out_.at(at + 1) = static_cast<uint8_t>(v >> 8);
}

namespace {

void putU16(std::span<uint8_t> out, size_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v & 0xFFu);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
}

void putU32(std::span<uint8_t> out, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) {
        out[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

}  // namespace

// ---- Encapsulation ---------------------------------------------------------------------

std::optional<EncapHeader> decodeEncapHeader(Bytes bytes) {
    Reader r(bytes);
    EncapHeader h;
    Bytes context;
    if (!r.u16(h.command) || !r.u16(h.length) || !r.u32(h.session) || !r.u32(h.status) ||
        !r.take(8, context) || !r.u32(h.options)) {
        return std::nullopt;
    }
    std::copy(context.begin(), context.end(), h.context.begin());
    return h;
}

void encodeEncap(std::vector<uint8_t>& out, EncapHeader header, Bytes data) {
    Writer w(out);
    w.u16(header.command);
    w.u16(static_cast<uint16_t>(data.size()));
    w.u32(header.session);
    w.u32(header.status);
    w.bytes(header.context);
    w.u32(header.options);
    w.bytes(data);
}

// ---- ListIdentity ----------------------------------------------------------------------

std::vector<uint8_t> encodeListIdentityData(const Identity& identity) {
    std::vector<uint8_t> out;
    Writer w(out);
    const size_t nameLength = std::min<size_t>(identity.name.size(), 32);
    w.u16(1);       // item count
    w.u16(0x000C);  // CIP Identity
    const size_t lengthAt = w.size();
    w.u16(0);
    w.u16(1);  // encapsulation protocol version
    w.u16be(2);
    w.u16be(identity.port);
    w.u32be(0);
    w.zeros(8);
    w.u16(identity.vendor);
    w.u16(identity.deviceType);
    w.u16(identity.productCode);
    w.u8(identity.major);
    w.u8(identity.minor);
    w.u16(identity.status);
    w.u32(identity.serial);
    w.u8(static_cast<uint8_t>(nameLength));
    for (size_t i = 0; i < nameLength; ++i) {
        w.u8(static_cast<uint8_t>(identity.name[i]));
    }
    w.u8(identity.state);
    w.patchU16(lengthAt, static_cast<uint16_t>(w.size() - lengthAt - 2));
    return out;
}

// ---- CPF -------------------------------------------------------------------------------

const CpfItem* Cpf::find(uint16_t type) const {
    for (size_t i = 0; i < count; ++i) {
        if (items[i].type == type) {
            return &items[i];
        }
    }
    return nullptr;
}

std::optional<Cpf> decodeCpf(Bytes bytes) {
    Reader r(bytes);
    uint16_t count = 0;
    if (!r.u16(count) || count > kMaxCpfItems) {
        return std::nullopt;
    }
    Cpf cpf;
    for (uint16_t i = 0; i < count; ++i) {
        CpfItem& it = cpf.items[i];
        uint16_t length = 0;
        if (!r.u16(it.type) || !r.u16(length) || !r.take(length, it.data)) {
            return std::nullopt;
        }
    }
    if (r.remaining() != 0) {
        return std::nullopt;
    }
    cpf.count = count;
    return cpf;
}

std::optional<SocketAddress> decodeSocketAddress(Bytes bytes) {
    if (bytes.size() != 16) {
        return std::nullopt;
    }
    Reader r(bytes);
    uint16_t family = 0;
    SocketAddress a;
    if (!r.u16be(family) || !r.u16be(a.port) || !r.u32be(a.address)) {
        return std::nullopt;
    }
    if (family != 2) {
        return std::nullopt;  // AF_INET, as sent on the wire
    }
    return a;
}

void encodeSocketAddressItem(Writer& w, uint16_t type, SocketAddress a) {
    w.u16(type);
    w.u16(16);
    w.u16be(2);
    w.u16be(a.port);
    w.u32be(a.address);
    w.zeros(8);
}

std::optional<RRData> decodeRRData(Bytes bytes) {
    Reader r(bytes);
    RRData d;
    if (!r.u32(d.interfaceHandle) || !r.u16(d.timeout)) {
        return std::nullopt;
    }
    auto cpf = decodeCpf(r.rest());
    if (!cpf) {
        return std::nullopt;
    }
    d.cpf = *cpf;
    return d;
}

// ---- CIP messages ----------------------------------------------------------------------

std::optional<MrRequest> decodeMrRequest(Bytes bytes) {
    Reader r(bytes);
    MrRequest m;
    uint8_t words = 0;
    if (!r.u8(m.service) || !r.u8(words) || !r.take(size_t{words} * 2, m.path)) {
        return std::nullopt;
    }
    m.data = r.rest();
    return m;
}

bool isConnectionManagerPath(Bytes path) {
    static constexpr std::array<uint8_t, 4> kPath{0x20, 0x06, 0x24, 0x01};
    return path.size() == kPath.size() && std::equal(path.begin(), path.end(), kPath.begin());
}

void encodeMrReplyHeader(Writer& w, uint8_t requestService, uint8_t generalStatus,
                         std::span<const uint16_t> additional) {
    w.u8(static_cast<uint8_t>(requestService | service::kReplyBit));
    w.u8(0);
    w.u8(generalStatus);
    w.u8(static_cast<uint8_t>(additional.size()));
    for (uint16_t word : additional) {
        w.u16(word);
    }
}

// ---- Connection Manager ----------------------------------------------------------------

std::optional<ForwardOpen> decodeForwardOpen(Bytes data, bool large, DecodeError& error) {
    Reader r(data);
    ForwardOpen f;
    f.large = large;
    uint8_t pathWords = 0;
    // 16 bits in a Forward Open, 32 in a Large Forward Open.
    auto params = [&](uint32_t& v) {
        if (large) {
            return r.u32(v);
        }
        uint16_t word = 0;
        const bool got = r.u16(word);
        v = word;
        return got;
    };
    error = DecodeError::kNotEnoughData;
    if (!r.u8(f.priorityTimeTick) || !r.u8(f.timeoutTicks) || !r.u32(f.o2tId) || !r.u32(f.t2oId) ||
        !r.u16(f.serial) || !r.u16(f.vendor) || !r.u32(f.originatorSerial) || !r.u8(f.multiplier) ||
        !r.skip(3) || !r.u32(f.o2tRpi) || !params(f.o2tParams) || !r.u32(f.t2oRpi) ||
        !params(f.t2oParams) || !r.u8(f.transport) || !r.u8(pathWords) ||
        !r.take(size_t{pathWords} * 2, f.path)) {
        return std::nullopt;
    }
    if (r.remaining() != 0) {
        error = DecodeError::kTooMuchData;
        return std::nullopt;
    }
    error = DecodeError::kNone;
    return f;
}

std::optional<ForwardClose> decodeForwardClose(Bytes data, DecodeError& error) {
    Reader r(data);
    ForwardClose f;
    uint8_t ignored = 0;
    uint8_t pathWords = 0;
    error = DecodeError::kNotEnoughData;
    if (!r.u8(ignored) || !r.u8(ignored) || !r.u16(f.serial) || !r.u16(f.vendor) ||
        !r.u32(f.originatorSerial) || !r.u8(pathWords) || !r.u8(ignored) ||
        !r.take(size_t{pathWords} * 2, f.path)) {
        return std::nullopt;
    }
    if (r.remaining() != 0) {
        error = DecodeError::kTooMuchData;
        return std::nullopt;
    }
    error = DecodeError::kNone;
    return f;
}

namespace {

// Logical segment (CIP Vol. 1, C-1.4.2): 001 type(3) format(2); format 0 = 8-bit value,
// 1 = pad + 16-bit, 2 = pad + 32-bit.
constexpr uint8_t kLogicalClass = 0;
constexpr uint8_t kLogicalInstance = 1;
constexpr uint8_t kLogicalConnectionPoint = 3;

bool readLogical(Reader& r, uint8_t wantType, uint32_t& value) {
    Bytes peek = r.rest();
    if (peek.empty()) {
        return false;
    }
    uint8_t segment = peek[0];
    if ((segment & 0xE0u) != 0x20u || ((segment >> 2) & 0x7u) != wantType) {
        return false;
    }
    uint8_t ignored = 0;
    r.u8(ignored);
    switch (segment & 0x3u) {
        case 0: {
            uint8_t v = 0;
            if (!r.u8(v)) {
                return false;
            }
            value = v;
            return true;
        }
        case 1: {
            uint16_t v = 0;
            if (!r.u8(ignored) || !r.u16(v)) {
                return false;
            }
            value = v;
            return true;
        }
        case 2:
            return r.u8(ignored) && r.u32(value);
        default:
            return false;
    }
}

}  // namespace

std::optional<ConnectionPath> decodeConnectionPath(Bytes path) {
    Reader r(path);
    // Optional electronic key (CIP Vol. 1, C-1.4.2): 34 04 then 8 bytes of key data.
    if (!path.empty() && path[0] == 0x34) {
        uint8_t format = 0;
        if (!r.skip(1) || !r.u8(format) || format != 0x04 || !r.skip(8)) {
            return std::nullopt;
        }
    }
    ConnectionPath p;
    if (!readLogical(r, kLogicalClass, p.classId) ||
        !readLogical(r, kLogicalInstance, p.configInstance) ||
        !readLogical(r, kLogicalConnectionPoint, p.o2tPoint) ||
        !readLogical(r, kLogicalConnectionPoint, p.t2oPoint)) {
        return std::nullopt;
    }
    // Optional simple data segment (configuration data): 80 size(words) data.
    Bytes rest = r.rest();
    if (!rest.empty() && rest[0] == 0x80) {
        uint8_t words = 0;
        if (!r.skip(1) || !r.u8(words) || !r.skip(size_t{words} * 2)) {
            return std::nullopt;
        }
    }
    if (r.remaining() != 0) {
        return std::nullopt;
    }
    return p;
}

void encodeForwardOpenSuccess(Writer& w, const ForwardOpen& request, OpenGrant grant) {
    // The reply data is the same for both services (CIP Vol. 1, 3-5.4.1.2).
    encodeMrReplyHeader(w, request.large ? service::kLargeForwardOpen : service::kForwardOpen,
                        general_status::kSuccess, {});
    w.u32(grant.o2tId);
    w.u32(grant.t2oId);
    w.u16(request.serial);
    w.u16(request.vendor);
    w.u32(request.originatorSerial);
    w.u32(grant.o2tApi);
    w.u32(grant.t2oApi);
    w.u8(0);  // application reply size, words
    w.u8(0);  // reserved
}

void encodeConnectionFailure(Writer& w, uint8_t svc, uint16_t extended,
                             std::optional<uint16_t> second, uint16_t serial, uint16_t vendor,
                             uint32_t originatorSerial) {
    std::array<uint16_t, 2> words{extended, second.value_or(0)};
    encodeMrReplyHeader(w, svc, general_status::kConnectionFailure,
                        std::span<const uint16_t>(words.data(), second ? 2 : 1));
    w.u16(serial);
    w.u16(vendor);
    w.u32(originatorSerial);
    w.u8(0);  // remaining path size
    w.u8(0);  // reserved
}

void encodeForwardCloseSuccess(Writer& w, const ForwardClose& request) {
    encodeMrReplyHeader(w, service::kForwardClose, general_status::kSuccess, {});
    w.u16(request.serial);
    w.u16(request.vendor);
    w.u32(request.originatorSerial);
    w.u8(0);  // application reply size, words
    w.u8(0);  // reserved
}

// ---- Class 1 I/O -----------------------------------------------------------------------

size_t encodeIoDatagram(std::span<uint8_t> out, uint32_t connectionId, uint32_t encapSequence,
                        uint16_t cipSequence, Bytes data) {
    const size_t total = kIoOverhead + data.size();
    if (out.size() < total) {
        return 0;
    }
    putU16(out, 0, 2);
    putU16(out, 2, item::kSequencedAddress);
    putU16(out, 4, 8);
    putU32(out, 6, connectionId);
    putU32(out, 10, encapSequence);
    putU16(out, 14, item::kConnectedData);
    putU16(out, 16, static_cast<uint16_t>(2 + data.size()));
    putU16(out, 18, cipSequence);
    if (!data.empty()) {
        std::memcpy(out.data() + kIoOverhead, data.data(), data.size());
    }
    return total;
}

void fillPattern(std::span<uint8_t> data, uint32_t packetNumber) {
    for (size_t i = 0; i < data.size() && i < 4; ++i) {
        data[i] = static_cast<uint8_t>(packetNumber >> (8 * i));
    }
    for (size_t i = 4; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>((packetNumber + i) & 0xFFu);
    }
}

void fillStamped(std::span<uint8_t> data, uint32_t packetNumber, uint32_t connectionKey,
                 uint64_t sendTimeNs) {
    fillPattern(data, packetNumber);
    for (size_t i = 4; i < data.size() && i < 8; ++i) {
        data[i] = static_cast<uint8_t>(connectionKey >> (8 * (i - 4)));
    }
    for (size_t i = 8; i < data.size() && i < 16; ++i) {
        data[i] = static_cast<uint8_t>(sendTimeNs >> (8 * (i - 8)));
    }
}

std::optional<IoDatagram> decodeIoDatagram(Bytes bytes) {
    auto cpf = decodeCpf(bytes);
    if (!cpf || cpf->count != 2) {
        return std::nullopt;
    }
    const CpfItem& address = cpf->items[0];
    const CpfItem& data = cpf->items[1];
    if (address.type != item::kSequencedAddress || address.data.size() != 8 ||
        data.type != item::kConnectedData) {
        return std::nullopt;
    }
    Reader r(address.data);
    IoDatagram d;
    r.u32(d.connectionId);
    r.u32(d.encapSequence);
    d.connectedData = data.data;
    return d;
}

std::vector<uint8_t> encodeMalformedIo(unsigned kind, uint32_t connectionId,
                                       uint32_t encapSequence) {
    std::vector<uint8_t> out;
    Writer w(out);
    auto sequenced = [&](uint16_t length) {
        w.u16(item::kSequencedAddress);
        w.u16(length);
        w.u32(connectionId);
        if (length >= 8) {
            w.u32(encapSequence);
        }
    };
    static constexpr std::array<uint8_t, 10> kData{0x01, 0x00, 0xEE, 0xEE, 0xEE,
                                                   0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    switch (kind % kMalformedKinds) {
        case 0:  // an empty item list
            w.u16(0);
            break;
        case 1:  // cut off inside the sequenced address item
            w.u16(2);
            w.u16(item::kSequencedAddress);
            w.u16(8);
            w.u32(connectionId);
            break;
        case 2:  // connected data length runs past the end of the datagram
            w.u16(2);
            sequenced(8);
            w.u16(item::kConnectedData);
            w.u16(400);
            w.bytes(Bytes(kData).first(6));
            break;
        case 3:  // connected data too short to hold the sequence count
            w.u16(2);
            sequenced(8);
            w.u16(item::kConnectedData);
            w.u16(1);
            w.u8(0x01);
            break;
        case 4:  // an impossible item count in front of a well-formed pair
            w.u16(0xFFFF);
            sequenced(8);
            w.u16(item::kConnectedData);
            w.u16(static_cast<uint16_t>(kData.size()));
            w.bytes(kData);
            break;
        case 5:  // unconnected data item where connected data belongs
            w.u16(2);
            sequenced(8);
            w.u16(item::kUnconnectedData);
            w.u16(static_cast<uint16_t>(kData.size()));
            w.bytes(kData);
            break;
        case 6:  // connected address item instead of the sequenced address
            w.u16(2);
            w.u16(item::kConnectedAddress);
            w.u16(4);
            w.u32(connectionId);
            w.u16(item::kConnectedData);
            w.u16(static_cast<uint16_t>(kData.size()));
            w.bytes(kData);
            break;
        case 7:  // sequenced address item too short for its sequence number
            w.u16(2);
            sequenced(4);
            w.u16(item::kConnectedData);
            w.u16(static_cast<uint16_t>(kData.size()));
            w.bytes(kData);
            break;
        case 8:  // a third item claiming 65535 bytes
            w.u16(3);
            sequenced(8);
            w.u16(item::kConnectedData);
            w.u16(static_cast<uint16_t>(kData.size()));
            w.bytes(kData);
            w.u16(item::kConnectedData);
            w.u16(0xFFFF);
            break;
        default:  // connected data length shorter than what follows it
            w.u16(2);
            sequenced(8);
            w.u16(item::kConnectedData);
            w.u16(2);
            w.bytes(kData);
            break;
    }
    return out;
}

}  // namespace devsim::wire
