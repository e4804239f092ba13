// The simulated device's own EtherNet/IP encoding: encapsulation, Common Packet Format,
// Connection Manager requests and replies, Class 1 I/O datagrams. Written apart from the
// originator library on purpose, so that a mistake on one side cannot cancel out the same
// mistake on the other. Pure functions over byte spans; no I/O here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace devsim::wire {

using Bytes = std::span<const uint8_t>;

// Bounds-checked cursor. Every read either succeeds completely or fails without moving.
class Reader {
public:
    explicit Reader(Bytes bytes) : bytes_(bytes) {}
    bool u8(uint8_t& v);
    bool u16(uint16_t& v);
    bool u32(uint32_t& v);
    bool u16be(uint16_t& v);
    bool u32be(uint32_t& v);
    bool take(size_t n, Bytes& out);
    bool skip(size_t n);
    size_t remaining() const { return bytes_.size() - pos_; }
    Bytes rest() const { return bytes_.subspan(pos_); }

private:
    Bytes bytes_;
    size_t pos_ = 0;
};

// Appends little-endian (and, for socket addresses, big-endian) fields to a buffer.
class Writer {
public:
    explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u16be(uint16_t v);
    void u32be(uint32_t v);
    void bytes(Bytes b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
    size_t size() const { return out_.size(); }
    // Overwrites a u16 written earlier (length fields known only afterwards).
    void patchU16(size_t at, uint16_t v);

private:
    std::vector<uint8_t>& out_;
};

// ---- Encapsulation (EtherNet/IP, CIP Vol. 2, 2-3) --------------------------------------

constexpr size_t kEncapHeaderSize = 24;

namespace command {
constexpr uint16_t kNop = 0x0000;
constexpr uint16_t kListIdentity = 0x0063;
constexpr uint16_t kRegisterSession = 0x0065;
constexpr uint16_t kUnRegisterSession = 0x0066;
constexpr uint16_t kSendRRData = 0x006F;
}  // namespace command

// Encapsulation status codes (CIP Vol. 2, 2-3.3).
namespace encap_status {
constexpr uint32_t kSuccess = 0x0000;
constexpr uint32_t kInvalidCommand = 0x0001;
constexpr uint32_t kIncorrectData = 0x0003;
constexpr uint32_t kInvalidSession = 0x0064;
constexpr uint32_t kInvalidLength = 0x0065;
constexpr uint32_t kUnsupportedProtocol = 0x0069;
}  // namespace encap_status

struct EncapHeader {
    uint16_t command = 0;
    uint16_t length = 0;  // bytes after the header
    uint32_t session = 0;
    uint32_t status = 0;
    std::array<uint8_t, 8> context{};
    uint32_t options = 0;
};

// Decodes the fixed header; nullopt when fewer than 24 bytes are given.
std::optional<EncapHeader> decodeEncapHeader(Bytes bytes);
// Appends header + data; the header's length field is taken from data.size() (<= 65535).
void encodeEncap(std::vector<uint8_t>& out, EncapHeader header, Bytes data);

// ---- ListIdentity (CIP Vol. 2, 2-4.2) -------------------------------------------------

// The Identity object's attributes as the CIP Identity item (0x0C) carries them.
struct Identity {
    uint16_t vendor = 0;
    uint16_t deviceType = 0;
    uint16_t productCode = 0;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint16_t status = 0;
    uint32_t serial = 0;
    std::string name;  // at most 32 bytes (SHORT_STRING, Identity attribute 7)
    uint8_t state = 0;
    uint16_t port = 0;  // the socket address item: AF_INET, this port, address 0
};

// ListIdentity reply data: item count 1, then the CIP Identity item.
std::vector<uint8_t> encodeListIdentityData(const Identity& identity);

// ---- Common Packet Format (CIP Vol. 2, 2-6) --------------------------------------------

namespace item {
constexpr uint16_t kNullAddress = 0x0000;
constexpr uint16_t kConnectedAddress = 0x00A1;
constexpr uint16_t kConnectedData = 0x00B1;
constexpr uint16_t kUnconnectedData = 0x00B2;
constexpr uint16_t kSockaddrO2T = 0x8000;
constexpr uint16_t kSockaddrT2O = 0x8001;
constexpr uint16_t kSequencedAddress = 0x8002;
}  // namespace item

struct CpfItem {
    uint16_t type = 0;
    Bytes data;
};

constexpr size_t kMaxCpfItems = 8;

struct Cpf {
    std::array<CpfItem, kMaxCpfItems> items{};
    size_t count = 0;
    const CpfItem* find(uint16_t type) const;
};

// Decodes a whole CPF list; nullopt on a short buffer, more than kMaxCpfItems items, an item
// running past the end, or bytes left over after the last item.
std::optional<Cpf> decodeCpf(Bytes bytes);

// Socket address item contents (CIP Vol. 2, 2-6.3.2): 16 bytes, big-endian.
struct SocketAddress {
    uint16_t port = 0;
    uint32_t address = 0;  // host order; 0 = the sender's address
};
std::optional<SocketAddress> decodeSocketAddress(Bytes bytes);
void encodeSocketAddressItem(Writer& w, uint16_t type, SocketAddress a);

// SendRRData data: interface handle u32, timeout u16, CPF.
struct RRData {
    uint32_t interfaceHandle = 0;
    uint16_t timeout = 0;
    Cpf cpf;
};
std::optional<RRData> decodeRRData(Bytes bytes);

// ---- CIP messages (CIP Vol. 1, 2-4) ----------------------------------------------------

namespace service {
constexpr uint8_t kForwardClose = 0x4E;
constexpr uint8_t kForwardOpen = 0x54;
constexpr uint8_t kLargeForwardOpen = 0x5B;
constexpr uint8_t kReplyBit = 0x80;
}  // namespace service

// General status codes (CIP Vol. 1, Appendix B).
namespace general_status {
constexpr uint8_t kSuccess = 0x00;
constexpr uint8_t kConnectionFailure = 0x01;
constexpr uint8_t kPathSegmentError = 0x04;
constexpr uint8_t kPathDestinationUnknown = 0x05;
constexpr uint8_t kServiceNotSupported = 0x08;
constexpr uint8_t kNotEnoughData = 0x13;
constexpr uint8_t kTooMuchData = 0x15;
}  // namespace general_status

// Connection Manager extended status codes (CIP Vol. 1, 3-5.6).
namespace extended_status {
constexpr uint16_t kConnectionInUse = 0x0100;
constexpr uint16_t kTransportNotSupported = 0x0103;
constexpr uint16_t kConnectionNotFound = 0x0107;
constexpr uint16_t kInvalidNetworkParameter = 0x0108;
constexpr uint16_t kInvalidConnectionSize = 0x0109;
constexpr uint16_t kRpiNotSupported = 0x0111;
constexpr uint16_t kOutOfConnections = 0x0113;
constexpr uint16_t kInvalidO2TSize = 0x0127;
constexpr uint16_t kInvalidSegment = 0x0315;
}  // namespace extended_status

// Message Router request: service, request path (size in words), request data.
struct MrRequest {
    uint8_t service = 0;
    Bytes path;
    Bytes data;
};
std::optional<MrRequest> decodeMrRequest(Bytes bytes);

// True for the 8-bit logical path of the Connection Manager object: 20 06 24 01.
bool isConnectionManagerPath(Bytes path);

// Reply header with a general status and optional additional status words.
void encodeMrReplyHeader(Writer& w, uint8_t requestService, uint8_t generalStatus,
                         std::span<const uint16_t> additional);

// ---- Connection Manager (CIP Vol. 1, 3-5.4) --------------------------------------------

// Network connection parameters (CIP Vol. 1, 3-5.4.1.1): a standard Forward Open's 16-bit
// word has the size in bits 0-8 and the type in bits 13-14; a Large Forward Open's 32-bit
// field has the size in bits 0-15 and the type in bits 29-30.
constexpr uint16_t ncpSize(uint32_t p, bool large) {
    return static_cast<uint16_t>(p & (large ? 0xFFFFu : 0x01FFu));
}
constexpr unsigned ncpType(uint32_t p, bool large) {
    return (p >> (large ? 29 : 13)) & 0x3u;
}
constexpr unsigned kNcpTypePointToPoint = 2;

struct ForwardOpen {
    bool large = false;  // Large_Forward_Open (0x5B): 32-bit network connection parameters
    uint8_t priorityTimeTick = 0;
    uint8_t timeoutTicks = 0;
    uint32_t o2tId = 0;
    uint32_t t2oId = 0;
    uint16_t serial = 0;
    uint16_t vendor = 0;
    uint32_t originatorSerial = 0;
    uint8_t multiplier = 0;
    uint32_t o2tRpi = 0;
    uint32_t o2tParams = 0;
    uint32_t t2oRpi = 0;
    uint32_t t2oParams = 0;
    uint8_t transport = 0;
    Bytes path;
};

enum class DecodeError { kNone, kNotEnoughData, kTooMuchData };

// Decodes the request data of a Forward Open (36 bytes plus the path) or, when `large`, of a
// Large Forward Open (40 bytes plus the path).
std::optional<ForwardOpen> decodeForwardOpen(Bytes data, bool large, DecodeError& error);

struct ForwardClose {
    uint16_t serial = 0;
    uint16_t vendor = 0;
    uint32_t originatorSerial = 0;
    Bytes path;
};
std::optional<ForwardClose> decodeForwardClose(Bytes data, DecodeError& error);

// The application path of a Class 1 connection to the Assembly object: class, configuration
// instance, then the consumed (O->T) and produced (T->O) connection points. 8- and 16-bit
// logical segments are accepted; an electronic key and a simple data segment are skipped.
struct ConnectionPath {
    uint32_t classId = 0;
    uint32_t configInstance = 0;
    uint32_t o2tPoint = 0;
    uint32_t t2oPoint = 0;
};
std::optional<ConnectionPath> decodeConnectionPath(Bytes path);

struct OpenGrant {
    uint32_t o2tId = 0;
    uint32_t t2oId = 0;
    uint32_t o2tApi = 0;
    uint32_t t2oApi = 0;
};
// Successful Forward Open reply (CIP Vol. 1, 3-5.4.1.2).
void encodeForwardOpenSuccess(Writer& w, const ForwardOpen& request, OpenGrant grant);
// Unsuccessful Forward Open or Forward Close reply: status, the connection triad, remaining
// path size 0.
void encodeConnectionFailure(Writer& w, uint8_t svc, uint16_t extended,
                             std::optional<uint16_t> second, uint16_t serial, uint16_t vendor,
                             uint32_t originatorSerial);
// Successful Forward Close reply (CIP Vol. 1, 3-5.4.2.2).
void encodeForwardCloseSuccess(Writer& w, const ForwardClose& request);

// ---- Class 1 I/O datagrams (CIP Vol. 2, 3-2) -------------------------------------------

// 0x8002 item (4 + 8) + 0x00B1 item header (4) + item count (2) + CIP sequence count (2).
constexpr size_t kIoOverhead = 20;
// The most T->O data bytes the device produces per packet (its send slots hold 1536 bytes).
constexpr size_t kMaxT2oData = 1536 - kIoOverhead;

// Writes a T->O datagram into out (which must hold kIoOverhead + data.size() bytes) and
// returns its length.
size_t encodeIoDatagram(std::span<uint8_t> out, uint32_t connectionId, uint32_t encapSequence,
                        uint16_t cipSequence, Bytes data);

// The device's data pattern: bytes 0..3 the little-endian packet number, byte i >= 4 the
// low byte of (packet number + i). Shorter buffers are a prefix of the same bytes.
void fillPattern(std::span<uint8_t> data, uint32_t packetNumber);

// The stamped pattern for latency and loss measurements: the counter pattern with bytes
// 4..7 replaced by the little-endian connection key and bytes 8..15 by the little-endian
// send time in nanoseconds (CLOCK_MONOTONIC). Shorter buffers carry a prefix.
void fillStamped(std::span<uint8_t> data, uint32_t packetNumber, uint32_t connectionKey,
                 uint64_t sendTimeNs);

struct IoDatagram {
    uint32_t connectionId = 0;
    uint32_t encapSequence = 0;
    Bytes connectedData;  // contents of the 0x00B1 item: CIP sequence count first
};
// Exactly two items, 0x8002 (8 bytes) then 0x00B1; nullopt otherwise.
std::optional<IoDatagram> decodeIoDatagram(Bytes bytes);

// Builds malformed variant `kind` (taken modulo kMalformedKinds) of a datagram for the given
// connection, for robustness tests of a receiver: truncations, lengths that overrun or fall
// short, wrong item types, impossible item counts. Never longer than kMaxMalformedSize.
constexpr unsigned kMalformedKinds = 10;
constexpr size_t kMaxMalformedSize = 64;
std::vector<uint8_t> encodeMalformedIo(unsigned kind, uint32_t connectionId,
                                       uint32_t encapSequence);

// Serial-number comparison (RFC 1982) for 32-bit counters: a is newer than b.
constexpr bool seqNewer(uint32_t a, uint32_t b) {
    return a != b && static_cast<uint32_t>(a - b) < 0x80000000u;
}

}  // namespace devsim::wire
