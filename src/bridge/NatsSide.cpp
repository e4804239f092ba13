// The NATS side of the bridge: one connection per started bridge and its publishing
// thread (nats/Publisher.h), one stream (the bridge's subject), and the worker as the one
// producer. A message counts as published once the server has confirmed it.
#include <algorithm>
#include <ctime>
#include <string>
#include <string_view>

#include "ConnectionParameters.h"
#include "bridge/Morvalin.h"
#include "bridge/Payload.h"
#include "bridge/UrlMask.h"
#include "bridge/nats/Subject.h"
#include "utils/Logger.h"

namespace bridge {

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace {

// The largest T->O data the bridge opens a connection for: what one UDP datagram carries
// without IP fragmentation, less the 2-byte sequence count (a Large Forward Open).
constexpr size_t kLargestData = eipScanner::kMaxUnfragmentedConnectionSize - 2;

// stop() waits this long at most for the server to confirm what the client still holds,
// and half a second when the server is unreachable meanwhile (waiting longer would only
// help if the client happened to reconnect just then). The gateway stops its devices one
// after another, so its own stop takes up to this long per device on top (docs/gateway.md).
constexpr std::chrono::milliseconds kStopWait{3000};
constexpr std::chrono::milliseconds kStopWaitDisconnected{500};

// The hand-off ring holds this many seconds of the bridge's own traffic (at its RPI, in
// its largest message): longer than the client ever holds up the publishing thread
// (a reconnection attempt keeps the client's lock for up to its 5 s connect timeout; a
// new connection to a server that does not answer takes as long), so a bridge at its
// RPI loses nothing to the hand-off. Within 64 KiB and 16 MiB.
constexpr double kSecondsHandedOff = 8.0;
// At this RPI and above each message is written to the NATS socket as the publishing
// thread hands it over (PublisherSettings::sendAsap): one message per pass, where the
// client's flusher thread would wake twice for each. Below it the flusher gathers them.
constexpr uint32_t kSendAsapRpiUs = 500;
// A bridge's one stream is handed over in passes up to 2 ms apart while it is slow (about
// 8 messages a pass): at 1 kHz half the publishing thread's wake-ups, up to 1 ms later.
constexpr std::chrono::milliseconds kLongestPassPause{2};
constexpr size_t kMinRing = size_t{64} << 10;
constexpr size_t kMaxRing = size_t{16} << 20;

}  // namespace

size_t Morvalin::largestFormatMessage() const {
    return useBinaryFormat_ ? binaryPayloadSize(kLargestData)
                            : jsonPayloadBound(std::time(nullptr), kLargestData);
}

size_t Morvalin::largestMessage() const {
    return useBinaryFormat_ ? binaryPayloadSize(t2oSize_)
                            : jsonPayloadBound(std::time(nullptr), t2oSize_);
}

bool Morvalin::initNATS() {
    Logger(LogLevel::INFO) << "Connecting to NATS: " << maskUrlCredentials(natsUrl_);

    if (natsUrl_.find('\0') != std::string::npos) {
        Logger(LogLevel::ERROR) << "Invalid NATS URL: contains a NUL character";
        return false;
    }
    if (const std::string problem = nats::subjectProblem(natsSubject_, largestFormatMessage());
        !problem.empty()) {
        Logger(LogLevel::ERROR) << problem;
        return false;
    }

    noteNatsClientUsed();  // the first call below starts the client library's threads
    nats::PublisherSettings settings{natsUrl_, kStopWait, kStopWaitDisconnected};
    settings.sendAsap = rpi_ >= kSendAsapRpiUs;
    settings.longestPassPause = kLongestPassPause;
    std::unique_ptr<nats::Publisher> publisher = nats::Publisher::connect(std::move(settings));
    if (!publisher) {
        return false;
    }
    // A message above the server's max_payload is refused by the client, every one.
    const size_t largest = largestMessage();
    const int64_t serverMax = publisher->serverMaxPayload();
    if (serverMax > 0 && largest > static_cast<uint64_t>(serverMax)) {
        Logger(LogLevel::ERROR) << "NATS server's max_payload is " << serverMax
                                << " bytes, smaller than the largest message of this bridge ("
                                << largest << " bytes: " << (useBinaryFormat_ ? "binary" : "JSON")
                                << " with t2o_size " << t2oSize_
                                << ") - raise max_payload in the server's configuration, or "
                                   "lower t2o_size";
        return false;  // the publisher closes its connection
    }
    natsStream_ =
        publisher->addStream(natsSubject_, useBinaryFormat_ ? "binary" : "JSON", natsCounters_);
    const double perSecond = 1e6 / std::max<uint32_t>(rpi_, 100);
    const auto ring = static_cast<size_t>(
        perSecond * static_cast<double>(nats::HandOffRing::footprint(largest)) * kSecondsHandedOff);
    natsProducer_ = &publisher->addProducer(std::clamp(ring, kMinRing, kMaxRing));
    publisher->run();
    natsPublisher_ = std::move(publisher);
    return true;
}

void Morvalin::closeNATS() {
    if (natsPublisher_) {
        Logger(LogLevel::INFO) << "Closing NATS connection...";
        natsPublisher_->stop();
        natsPublisher_.reset();
        natsProducer_ = nullptr;
    }
}

bool Morvalin::publishToNATS(uint16_t sequence, const std::vector<uint8_t>& data) {
    if (natsProducer_ == nullptr) {
        Logger(LogLevel::ERROR) << "No active NATS connection";
        return false;
    }
    const auto dataBytes = static_cast<uint32_t>(data.size());
    bool handedOff = false;
    if (useBinaryFormat_) {
        handedOff = natsProducer_->offer(
            natsStream_, binaryPayloadSize(data.size()), dataBytes,
            [&](std::span<uint8_t> out) { return writeBinaryPayload(out, sequence, data); });
    } else {
        const std::time_t now = std::time(nullptr);
        handedOff = natsProducer_->offer(
            natsStream_, jsonPayloadBound(now, data.size()), dataBytes,
            [&](std::span<uint8_t> out) { return writeJsonPayload(out, now, sequence, data); });
    }
    if (!handedOff) {
        Logger(LogLevel::ERROR) << "Error publishing to NATS: hand-off to the publishing thread "
                                   "full - the NATS connection does not keep up with the device";
    }
    return handedOff;
}

void Morvalin::logDeliverySummary() const {
    const nats::StreamCounters::Snapshot counts = natsCounters_->snapshot();
    const uint64_t lost = counts.lostTotal();
    if (lost == 0) {
        Logger(LogLevel::INFO) << "Messages lost: 0";
        return;
    }
    Logger line(LogLevel::WARNING);
    line << "Messages lost: " << lost << " -";
    const char* separator = " ";
    for (size_t i = 0; i < nats::kLossReasons; ++i) {
        if (counts.lost[i] != 0) {
            line << separator << counts.lost[i] << ' '
                 << nats::lossText(static_cast<nats::Loss>(i));
            separator = ", ";
        }
    }
}

}  // namespace bridge
