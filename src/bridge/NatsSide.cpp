// The NATS side: one connection per started bridge, one message per packet.
#include <ctime>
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

const char* statusText(natsStatus status) {
    const char* text = natsStatus_GetText(status);
    return text != nullptr ? text : "";
}

// The C API takes NUL-terminated text, and the client writes the subject raw into
// the protocol line ("PUB <subject> <size>\r\n"): a NUL would cut it short and
// white space or a control character would change what the server reads.
const char* subjectProblem(std::string_view subject) {
    for (const char c : subject) {
        if (c == '\0') {
            return "Invalid NATS subject: contains a NUL character";
        }
        const auto u = static_cast<unsigned char>(c);
        if (c == ' ' || u < 0x20U || u == 0x7FU) {
            return "Invalid NATS subject: contains white space or a control character";
        }
    }
    return nullptr;
}

}  // namespace

bool Morvalin::initNATS() {
    Logger(LogLevel::INFO) << "Connecting to NATS: " << maskUrlCredentials(natsUrl_);

    if (natsUrl_.find('\0') != std::string::npos) {
        Logger(LogLevel::ERROR) << "Invalid NATS URL: contains a NUL character";
        return false;
    }
    if (const char* problem = subjectProblem(natsSubject_)) {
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
    natsConnection* rawConnection = nullptr;
    status = natsConnection_Connect(&rawConnection, natsOptions_.get());
    if (status != NATS_OK) {
        Logger(LogLevel::ERROR) << "Error connecting to NATS: " << statusText(status);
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
        const std::vector<uint8_t> payload = makeBinaryPayload(sequence, data);
        status = natsConnection_Publish(natsConnection_.get(), natsSubject_.c_str(), payload.data(),
                                        static_cast<int>(payload.size()));
    } else {
        const std::string json = makeJsonPayload(std::time(nullptr), sequence, data);
        status =
            natsConnection_PublishString(natsConnection_.get(), natsSubject_.c_str(), json.c_str());
    }
    if (status != NATS_OK) {
        Logger(LogLevel::ERROR) << "Error publishing to NATS: " << statusText(status);
        return false;
    }
    publishedCount_.fetch_add(1);
    Logger(LogLevel::DEBUG) << "Published to NATS [" << publishedCount_.load()
                            << "]: " << data.size() << " bytes ("
                            << (useBinaryFormat_ ? "binary" : "JSON") << ")";
    return true;
}

}  // namespace bridge
