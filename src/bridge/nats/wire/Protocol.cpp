#include "bridge/nats/wire/Protocol.h"

#include <array>
#include <charconv>
#include <cstring>

#include "bridge/JsonScanner.h"

namespace bridge::nats::wire {

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr size_t kMaxFields = 6;  // HMSG: op subject sid reply hsize tsize

bool isBlank(char c) noexcept {
    return c == ' ' || c == '\t';
}

char lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool sameWord(std::string_view a, std::string_view lowerCase) noexcept {
    if (a.size() != lowerCase.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lowerCase[i]) {
            return false;
        }
    }
    return true;
}

// The line's fields split at blanks; false when there are more than kMaxFields.
bool splitFields(std::string_view line, std::array<std::string_view, kMaxFields>& fields,
                 size_t& count) noexcept {
    count = 0;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i])) {
            ++i;
        }
        if (i == line.size()) {
            break;
        }
        const size_t begin = i;
        while (i < line.size() && !isBlank(line[i])) {
            ++i;
        }
        if (count == kMaxFields) {
            return false;
        }
        fields[count++] = line.substr(begin, i - begin);
    }
    return true;
}

// A decimal size or sid: digits only, at most 19 (fits 64 bits).
bool decimal(std::string_view text, uint64_t& out) noexcept {
    if (text.empty() || text.size() > 19) {
        return false;
    }
    uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    out = n;
    return true;
}

Parsed invalid(std::string_view why) noexcept {
    Parsed p;
    p.result = Parsed::Result::Invalid;
    p.why = why;
    return p;
}

// MSG / HMSG: the control line's fields, then the bytes after it.
Parsed message(std::string_view data, size_t lineEnd,
               const std::array<std::string_view, kMaxFields>& f, size_t count, bool withHeaders,
               const ParseLimits& limits) noexcept {
    const size_t sizes = withHeaders ? 2 : 1;
    if (count != 3 + sizes && count != 4 + sizes) {
        return invalid("a message line with the wrong number of fields");
    }
    ServerOp op;
    op.kind = ServerOp::Kind::Msg;
    op.subject = f[1];
    if (!decimal(f[2], op.sid)) {
        return invalid("a message line whose sid is not a number");
    }
    const bool hasReply = count == 4 + sizes;
    if (hasReply) {
        op.reply = f[3];
    }
    uint64_t headerSize = 0;
    uint64_t totalSize = 0;
    const size_t first = hasReply ? 4 : 3;
    if (!decimal(f[first], withHeaders ? headerSize : totalSize) ||
        (withHeaders && !decimal(f[first + 1], totalSize))) {
        return invalid("a message line whose size is not a number");
    }
    if (headerSize > totalSize) {
        return invalid("a message whose header is larger than the message");
    }
    if (totalSize > limits.maxMessage) {
        return invalid("a message larger than this connection takes");
    }
    const size_t bodyStart = lineEnd + kCrlf.size();
    const auto total = static_cast<size_t>(totalSize);
    if (data.size() - bodyStart < total + kCrlf.size()) {
        Parsed more;
        more.result = Parsed::Result::More;
        return more;
    }
    if (data.substr(bodyStart + total, kCrlf.size()) != kCrlf) {
        return invalid("a message not followed by CRLF");
    }
    const auto headers = static_cast<size_t>(headerSize);
    op.headers = data.substr(bodyStart, headers);
    op.payload = data.substr(bodyStart + headers, total - headers);
    Parsed p;
    p.result = Parsed::Result::Op;
    p.used = bodyStart + total + kCrlf.size();
    p.op = op;
    return p;
}

}  // namespace

Parsed parseServerOp(std::string_view data, const ParseLimits& limits) noexcept {
    const size_t lineEnd = data.find(kCrlf);
    if (lineEnd == std::string_view::npos) {
        if (data.size() > limits.maxControlLine + 1) {
            return invalid("a control line longer than this connection takes");
        }
        return Parsed{};
    }
    if (lineEnd > limits.maxControlLine) {
        return invalid("a control line longer than this connection takes");
    }
    const std::string_view line = data.substr(0, lineEnd);
    const size_t opEnd = [&] {
        size_t i = 0;
        while (i < line.size() && !isBlank(line[i])) {
            ++i;
        }
        return i;
    }();
    const std::string_view name = line.substr(0, opEnd);
    Parsed p;
    p.result = Parsed::Result::Op;
    p.used = lineEnd + kCrlf.size();
    if (sameWord(name, "msg") || sameWord(name, "hmsg")) {
        std::array<std::string_view, kMaxFields> fields{};
        size_t count = 0;
        if (!splitFields(line, fields, count)) {
            return invalid("a message line with the wrong number of fields");
        }
        return message(data, lineEnd, fields, count, name.size() == 4, limits);
    }
    std::string_view rest = line.substr(opEnd);
    while (!rest.empty() && isBlank(rest.front())) {
        rest.remove_prefix(1);
    }
    if (sameWord(name, "ping") && rest.empty()) {
        p.op.kind = ServerOp::Kind::Ping;
    } else if (sameWord(name, "pong") && rest.empty()) {
        p.op.kind = ServerOp::Kind::Pong;
    } else if (sameWord(name, "+ok") && rest.empty()) {
        p.op.kind = ServerOp::Kind::Ok;
    } else if (sameWord(name, "info") && !rest.empty()) {
        p.op.kind = ServerOp::Kind::Info;
        p.op.text = rest;
    } else if (sameWord(name, "-err")) {
        p.op.kind = ServerOp::Kind::Err;
        while (!rest.empty() && isBlank(rest.back())) {
            rest.remove_suffix(1);
        }
        if (rest.size() >= 2 && rest.front() == '\'' && rest.back() == '\'') {
            rest = rest.substr(1, rest.size() - 2);
        }
        p.op.text = rest;
    } else {
        return invalid("an operation this client does not know");
    }
    return p;
}

int headerStatus(std::string_view headers) noexcept {
    constexpr std::string_view kVersion = "NATS/1.0";
    if (headers.substr(0, kVersion.size()) != kVersion) {
        return 0;
    }
    std::string_view rest = headers.substr(kVersion.size());
    const size_t end = rest.find(kCrlf);
    rest = rest.substr(0, end);
    while (!rest.empty() && isBlank(rest.front())) {
        rest.remove_prefix(1);
    }
    if (rest.size() < 3) {
        return 0;
    }
    int status = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (rest[i] < '0' || rest[i] > '9') {
            return 0;
        }
        status = status * 10 + (rest[i] - '0');
    }
    if (rest.size() > 3 && !isBlank(rest[3])) {
        return 0;
    }
    return status;
}

std::optional<ServerInfo> parseInfo(std::string_view json) {
    constexpr int kDepth = 8;
    JsonScanner in(json, kDepth);
    ServerInfo info;
    if (!in.take('{')) {
        return std::nullopt;
    }
    if (!in.peek('}')) {
        do {
            std::string_view key;
            if (!in.string(key) || !in.take(':')) {
                return std::nullopt;
            }
            bool ok = true;
            if (key == "tls_required") {
                ok = in.boolean(info.tlsRequired);
            } else if (key == "tls_available") {
                ok = in.boolean(info.tlsAvailable);
            } else if (key == "headers") {
                ok = in.boolean(info.headers);
            } else if (key == "ldm") {
                // Lame duck mode: read, not acted on (the server closes the connection
                // when it is done, and a new one goes to another server).
                bool lameDuck = false;
                ok = in.boolean(lameDuck);
            } else if (key == "max_payload") {
                ok = in.unsignedNumber(info.maxPayload);
            } else if (key == "connect_urls") {
                ok = in.take('[');
                if (ok && !in.take(']')) {
                    do {
                        std::string_view url;
                        if (!in.string(url)) {
                            return std::nullopt;
                        }
                        // Host names and addresses need no escapes: one that has any is left out.
                        if (info.connectUrls.size() < kMaxConnectUrls && !url.empty() &&
                            url.size() <= kMaxConnectUrl &&
                            url.find('\\') == std::string_view::npos) {
                            info.connectUrls.emplace_back(url);
                        }
                    } while (in.take(','));
                    ok = in.take(']');
                }
            } else {
                ok = in.skipValue(1);
            }
            if (!ok) {
                return std::nullopt;
            }
        } while (in.take(','));
    }
    if (!in.take('}') || !in.atEnd()) {
        return std::nullopt;
    }
    return info;
}

// --- to the server

namespace {

void appendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (u < 0x20 || u == 0x7f) {
            constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 0xf]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

void appendNumber(std::string& out, uint64_t n) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, r.ptr);
}

size_t digitsOf(size_t n) noexcept {
    size_t d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

constexpr std::string_view kHeaderStart = "NATS/1.0\r\nNats-Msg-Id: ";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

}  // namespace

void appendConnect(std::string& out, const ConnectFields& f) {
    out += "CONNECT {\"verbose\":false,\"pedantic\":false,\"tls_required\":";
    out += f.tlsRequired ? "true" : "false";
    out += ",\"name\":";
    appendJsonString(out, f.name);
    out += ",\"lang\":\"C++\",\"version\":";
    appendJsonString(out, f.version);
    out += ",\"protocol\":1,\"headers\":true,\"no_responders\":true";
    if (!f.user.empty() || !f.password.empty()) {
        out += ",\"user\":";
        appendJsonString(out, f.user);
        out += ",\"pass\":";
        appendJsonString(out, f.password);
    }
    if (!f.token.empty()) {
        out += ",\"auth_token\":";
        appendJsonString(out, f.token);
    }
    out += "}\r\n";
}

void appendSub(std::string& out, std::string_view subject, uint64_t sid) {
    out += "SUB ";
    out += subject;
    out.push_back(' ');
    appendNumber(out, sid);
    out += kCrlf;
}

void appendUnsub(std::string& out, uint64_t sid) {
    out += "UNSUB ";
    appendNumber(out, sid);
    out += kCrlf;
}

size_t hpubWithIdMessageSize(std::string_view messageId, size_t payloadSize) noexcept {
    return kHeaderStart.size() + messageId.size() + kHeaderEnd.size() + payloadSize;
}

size_t hpubWithIdSize(std::string_view subject, std::string_view reply, std::string_view messageId,
                      size_t payloadSize) noexcept {
    const size_t headerSize = kHeaderStart.size() + messageId.size() + kHeaderEnd.size();
    const size_t total = headerSize + payloadSize;
    return 5 + subject.size() + 1 + reply.size() + 1 + digitsOf(headerSize) + 1 + digitsOf(total) +
           kCrlf.size() + total + kCrlf.size();
}

void appendHpubWithId(std::string& out, std::string_view subject, std::string_view reply,
                      std::string_view messageId, std::span<const uint8_t> payload) {
    const size_t headerSize = kHeaderStart.size() + messageId.size() + kHeaderEnd.size();
    out += "HPUB ";
    out += subject;
    out.push_back(' ');
    out += reply;
    out.push_back(' ');
    appendNumber(out, headerSize);
    out.push_back(' ');
    appendNumber(out, headerSize + payload.size());
    out += kCrlf;
    out += kHeaderStart;
    out += messageId;
    out += kHeaderEnd;
    out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    out += kCrlf;
}

// --- server addresses

std::string endpointText(const ServerUrl& url) {
    const bool v6 = url.host.find(':') != std::string::npos;
    return (v6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
}

std::optional<ServerUrl> parseServerUrl(std::string_view text, std::string& error) {
    std::string_view one = text;
    while (!one.empty() && (isBlank(one.front()) || one.front() == '\r' || one.front() == '\n')) {
        one.remove_prefix(1);
    }
    while (!one.empty() && (isBlank(one.back()) || one.back() == '\r' || one.back() == '\n')) {
        one.remove_suffix(1);
    }
    ServerUrl url;
    const size_t sep = one.find("://");
    if (sep != std::string_view::npos) {
        const std::string_view scheme = one.substr(0, sep);
        if (sameWord(scheme, "tls")) {
            url.tls = true;
        } else if (!sameWord(scheme, "nats")) {
            error = "the URL scheme '" + std::string(scheme) + "' is not nats:// or tls://";
            return std::nullopt;
        }
        one.remove_prefix(sep + 3);
    }
    if (const size_t at = one.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = one.substr(0, at);
        one.remove_prefix(at + 1);
        const size_t colon = userinfo.find(':');
        const std::string_view user = userinfo.substr(0, colon);
        const std::string_view password =
            colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
        if (password.empty()) {
            url.token = std::string(user);  // a user without a password is a token
        } else if (!user.empty()) {
            url.user = std::string(user);
            url.password = std::string(password);
        }  // ":password" alone: no credentials at all
    }
    if (const size_t slash = one.find('/'); slash != std::string_view::npos) {
        one = one.substr(0, slash);  // a path names nothing here
    }
    std::string_view port;
    if (!one.empty() && one.front() == '[') {
        const size_t close = one.find(']');
        if (close == std::string_view::npos) {
            error = "an IPv6 address without its closing ']'";
            return std::nullopt;
        }
        url.host = std::string(one.substr(1, close - 1));
        const std::string_view after = one.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                error = "text after the IPv6 address that is not a port";
                return std::nullopt;
            }
            port = after.substr(1);
        }
    } else {
        const size_t colon = one.rfind(':');
        url.host = std::string(one.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = one.substr(colon + 1);
        }
    }
    if (url.host.empty()) {
        error = "a URL without a host";
        return std::nullopt;
    }
    if (!port.empty()) {
        uint64_t n = 0;
        if (!decimal(port, n) || n == 0 || n > 65535) {
            error = "the port '" + std::string(port) + "' is not a number from 1 to 65535";
            return std::nullopt;
        }
        url.port = static_cast<uint16_t>(n);
    }
    return url;
}

}  // namespace bridge::nats::wire
