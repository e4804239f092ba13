// The NATS side: one connection per started bridge, one message per packet.
#include <ctime>
#include <string>
#include <string_view>

#include "bridge/Morvalin.h"
#include "bridge/Payload.h"
#include "bridge/UrlMask.h"
#include "utils/Logger.h"

namespace bridge {

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace {

constexpr int64_t kNatsConnectTimeoutMs = 5000;

// The client gives up reconnecting after 60 attempts by default (about two minutes
// with nothing listening); from then on every publish fails with "Connection
// Closed" while the bridge keeps running. A negative limit means: never give up.
constexpr int kReconnectForever = -1;

// "tls://..." asks for TLS. This client reads the scheme (the text before the first
// "://", after leading white space) but does not act on it, so the bridge makes the
// connection secure itself.
bool asksForTls(std::string_view url) {
    const size_t begin = url.find_first_not_of(" \t\r\n");
    const size_t sep = url.find("://");
    if (begin == std::string_view::npos || sep == std::string_view::npos || sep < begin) {
        return false;
    }
    const std::string_view scheme = url.substr(begin, sep - begin);
    return scheme.size() == 3 && (scheme[0] | 0x20) == 't' && (scheme[1] | 0x20) == 'l' &&
           (scheme[2] | 0x20) == 's';
}

const char* statusText(natsStatus status) {
    const char* text = natsStatus_GetText(status);
    return text != nullptr ? text : "";
}

// nats-server's default max_control_line: the server closes the connection of a
// client whose "PUB <subject> <size>" line, after "PUB ", is longer (measured with
// nats-server 2.9: 4091 + " 1454" passes, 4092 + " 1454" does not).
constexpr size_t kServerMaxControlLine = 4096;
// Digits of the largest payload size: binary is at most 1452 + 2 bytes, JSON of 1452
// bytes about 3000 characters.
constexpr size_t kSizeDigitsBinary = 4;
constexpr size_t kSizeDigitsJson = 4;

// The C API takes NUL-terminated text, and the client writes the subject raw into
// the protocol line ("PUB <subject> <size>\r\n"): a NUL would cut it short and
// white space or a control character would change what the server reads. The
// server silently drops a subject with an empty token; '*' and '>' as a token are
// wildcards, and a publish subject names one subject. An empty subject is left to
// the client, which refuses each publish ("Invalid Subject").
std::string subjectProblem(std::string_view subject, bool binary) {
    for (const char c : subject) {
        if (c == '\0') {
            return "Invalid NATS subject: contains a NUL character";
        }
        const auto u = static_cast<unsigned char>(c);
        if (c == ' ' || u < 0x20U || u == 0x7FU) {
            return "Invalid NATS subject: contains white space or a control character";
        }
    }
    if (subject.empty()) {
        return {};
    }
    const size_t longest =
        kServerMaxControlLine - 1 - (binary ? kSizeDigitsBinary : kSizeDigitsJson);
    if (subject.size() > longest) {
        return "Invalid NATS subject: " + std::to_string(subject.size()) +
               " bytes, longer than the " + std::to_string(longest) +
               " the server's default max_control_line (4096) allows";
    }
    size_t begin = 0;
    while (true) {
        const size_t dot = subject.find('.', begin);
        const std::string_view token = subject.substr(
            begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin);
        if (token.empty()) {
            return "Invalid NATS subject: empty token (a leading, trailing or doubled '.'); "
                   "the server drops such messages";
        }
        if (token == "*" || token == ">") {
            return "Invalid NATS subject: '" + std::string(token) +
                   "' is a wildcard token; a publish subject names one subject";
        }
        if (dot == std::string_view::npos) {
            return {};
        }
        begin = dot + 1;
    }
}

// The status alone says "SSL Error"; the client keeps the reason (OpenSSL's
// verification result and the certificate's names) as its last error text, on this
// thread.
void logTlsFailure() {
    constexpr std::string_view kHandshake = "SSL handshake error: ";
    const char* last = nats_GetLastError(nullptr);
    std::string_view reason = last != nullptr ? last : "";
    if (const size_t at = reason.find(kHandshake); at != std::string_view::npos) {
        reason.remove_prefix(at + kHandshake.size());
    } else if (const size_t end = reason.find("): "); end != std::string_view::npos) {
        reason.remove_prefix(end + 3);  // "(conn.c:733): "
    }
    Logger(LogLevel::ERROR) << "NATS TLS failed: " << reason
                            << " - the server's certificate must verify against the system's "
                               "trust store and name the host of the URL (a private CA: set "
                               "SSL_CERT_FILE or SSL_CERT_DIR for the process)";
}

}  // namespace

bool Morvalin::initNATS() {
    Logger(LogLevel::INFO) << "Connecting to NATS: " << maskUrlCredentials(natsUrl_);

    if (natsUrl_.find('\0') != std::string::npos) {
        Logger(LogLevel::ERROR) << "Invalid NATS URL: contains a NUL character";
        return false;
    }
    if (const std::string problem = subjectProblem(natsSubject_, useBinaryFormat_);
        !problem.empty()) {
        Logger(LogLevel::ERROR) << problem;
        return false;
    }

    noteNatsClientUsed();  // the first call below starts the client library's threads
    natsOptions* rawOptions = nullptr;
    natsStatus status = natsOptions_Create(&rawOptions);
    if (status != NATS_OK) {
        Logger(LogLevel::ERROR) << "Error creating NATS options: " << statusText(status);
        return false;
    }
    natsOptions_.reset(rawOptions);

    status = natsOptions_SetURL(natsOptions_.get(), natsUrl_.c_str());
    if (status != NATS_OK) {
        Logger(LogLevel::ERROR) << "Error setting NATS URL: " << statusText(status);
        natsOptions_.reset();
        return false;
    }
    status = natsOptions_SetTimeout(natsOptions_.get(), kNatsConnectTimeoutMs);
    if (status != NATS_OK) {
        Logger(LogLevel::ERROR) << "Error setting NATS timeout: " << statusText(status);
        natsOptions_.reset();
        return false;
    }
    status = natsOptions_SetMaxReconnect(natsOptions_.get(), kReconnectForever);
    if (status != NATS_OK) {
        Logger(LogLevel::ERROR) << "Error setting NATS reconnection: " << statusText(status);
        natsOptions_.reset();
        return false;
    }
    // Secure: TLS required (a server without TLS is refused before anything is sent
    // in clear) and the server's certificate verified against the system's trust
    // store (OpenSSL's default paths; SSL_CERT_FILE / SSL_CERT_DIR move them).
    if (asksForTls(natsUrl_)) {
        status = natsOptions_SetSecure(natsOptions_.get(), true);
        if (status != NATS_OK) {
            Logger(LogLevel::ERROR) << "Error setting NATS TLS: " << statusText(status);
            natsOptions_.reset();
            return false;
        }
    }
    natsConnection* rawConnection = nullptr;
    status = natsConnection_Connect(&rawConnection, natsOptions_.get());
    if (status != NATS_OK) {
        Logger(LogLevel::ERROR) << "Error connecting to NATS: " << statusText(status);
        if (status == NATS_SSL_ERROR) {
            logTlsFailure();
        }
        natsOptions_.reset();
        return false;
    }
    natsConnection_.reset(rawConnection);
    Logger(LogLevel::INFO) << "Connected to NATS successfully";
    return true;
}

void Morvalin::closeNATS() {
    const std::lock_guard<std::mutex> lock(natsMutex_);
    if (natsConnection_) {
        Logger(LogLevel::INFO) << "Closing NATS connection...";
        natsConnection_.reset();
    }
    natsOptions_.reset();
}

bool Morvalin::publishToNATS(uint16_t sequence, const std::vector<uint8_t>& data) {
    const std::lock_guard<std::mutex> lock(natsMutex_);
    if (!natsConnection_) {
        Logger(LogLevel::ERROR) << "No active NATS connection";
        return false;
    }
    natsStatus status = NATS_OK;
    if (useBinaryFormat_) {
        buildBinaryPayload(binaryPayload_, sequence, data);
        status =
            natsConnection_Publish(natsConnection_.get(), natsSubject_.c_str(),
                                   binaryPayload_.data(), static_cast<int>(binaryPayload_.size()));
    } else {
        buildJsonPayload(jsonPayload_, std::time(nullptr), sequence, data);
        status = natsConnection_PublishString(natsConnection_.get(), natsSubject_.c_str(),
                                              jsonPayload_.c_str());
    }
    if (status != NATS_OK) {
        Logger(LogLevel::ERROR) << "Error publishing to NATS: " << statusText(status);
        return false;
    }
    publishedCount_.fetch_add(1);
    if (Logger::isEnabled(LogLevel::DEBUG)) {
        Logger(LogLevel::DEBUG) << "Published to NATS [" << publishedCount_.load()
                                << "]: " << data.size() << " bytes ("
                                << (useBinaryFormat_ ? "binary" : "JSON") << ")";
    }
    return true;
}

}  // namespace bridge
