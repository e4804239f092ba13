// The NATS client protocol as the acknowledged delivery's connection speaks it: pure
// functions over bytes, no I/O. The server's side is hostile input: every length is
// checked against the bytes given and against bounds the caller sets; what does not
// parse is Invalid (the connection is then closed), never a guess.
//
// From the server:  INFO {json} | MSG <subject> <sid> [reply] <size> + payload |
//                   HMSG <subject> <sid> [reply] <header size> <total size> + bytes |
//                   PING | PONG | +OK | -ERR '<text>'      (each line ends in CRLF)
// To the server:    CONNECT {json} | SUB <subject> <sid> | UNSUB <sid> | PING | PONG |
//                   HPUB <subject> <reply> <header size> <total size> + bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::nats::wire {

// --- from the server

struct ServerOp {
    enum class Kind : uint8_t { Info, Msg, Ping, Pong, Ok, Err };
    Kind kind = Kind::Ok;
    // Msg (MSG and HMSG): views into the parsed bytes.
    std::string_view subject;
    std::string_view reply;    // empty when none
    std::string_view headers;  // HMSG's header block ("NATS/1.0 ...\r\n...\r\n\r\n")
    std::string_view payload;
    uint64_t sid = 0;
    // Info: the JSON object; Err: the text without its quotes.
    std::string_view text;
};

struct ParseLimits {
    size_t maxControlLine = 65536;  // an INFO can list many servers
    size_t maxMessage = 65536;      // header and payload together
};

struct Parsed {
    enum class Result : uint8_t { Op, More, Invalid };
    Result result = Result::More;
    size_t used = 0;  // bytes of `data` the op took (Op only)
    ServerOp op;
    std::string_view why;  // Invalid: what was wrong, for the log (static text)
};

// The first op in `data`. More: `data` holds only the beginning of one (and nothing
// that is already past a bound).
Parsed parseServerOp(std::string_view data, const ParseLimits& limits) noexcept;

// The status of an HMSG's header block: 503 for "NATS/1.0 503\r\n..." (no responders),
// 0 when the first line has no status.
int headerStatus(std::string_view headers) noexcept;

struct ServerInfo {
    bool tlsRequired = false;
    bool tlsAvailable = false;
    bool headers = false;
    uint64_t maxPayload = uint64_t{1024} * 1024;
    std::vector<std::string> connectUrls;  // "host:port", as the cluster announces them
};
constexpr size_t kMaxConnectUrls = 64;
constexpr size_t kMaxConnectUrl = 256;

// An INFO's JSON object; nothing when it is not one. Unknown keys are skipped;
// connect_urls beyond the bounds above are left out.
std::optional<ServerInfo> parseInfo(std::string_view json);

// --- to the server

struct ConnectFields {
    std::string_view name;
    std::string_view version;
    bool tlsRequired = false;
    std::string_view user;
    std::string_view password;
    std::string_view token;
};

// CONNECT with headers and no-responders on, verbose and pedantic off; every string is
// written as a JSON string (quotes, backslashes and control bytes escaped).
void appendConnect(std::string& out, const ConnectFields& fields);
void appendSub(std::string& out, std::string_view subject, uint64_t sid);
void appendUnsub(std::string& out, uint64_t sid);
constexpr std::string_view kPing = "PING\r\n";
constexpr std::string_view kPong = "PONG\r\n";

// A publish with the one header "Nats-Msg-Id: <messageId>" and a reply subject.
void appendHpubWithId(std::string& out, std::string_view subject, std::string_view reply,
                      std::string_view messageId, std::span<const uint8_t> payload);

// What the server counts against its max_payload for such a publish: header and payload.
size_t hpubWithIdMessageSize(std::string_view messageId, size_t payloadSize) noexcept;

// The bytes appendHpubWithId() writes, without writing them.
size_t hpubWithIdSize(std::string_view subject, std::string_view reply, std::string_view messageId,
                      size_t payloadSize) noexcept;

// --- server addresses

struct ServerUrl {
    bool tls = false;  // "tls://": TLS required
    std::string host;  // without brackets for IPv6
    uint16_t port = 4222;
    std::string user;
    std::string password;
    std::string token;
};

// One URL, "[scheme://][userinfo@]host[:port]", read the way the core connection's
// client reads it: the user information is everything between "://" and the last '@'
// (a ',' or '/' in it belongs to the secret), split at its first ':' into user and
// password; a user without a password is a token; ":password" alone sends nothing. A
// comma is not a list separator. Nothing, with `error` set, when it cannot be read.
std::optional<ServerUrl> parseServerUrl(std::string_view url, std::string& error);

// "host:port", an IPv6 address in brackets: for the log.
std::string endpointText(const ServerUrl& url);

}  // namespace bridge::nats::wire
