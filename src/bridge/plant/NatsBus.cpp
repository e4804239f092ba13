#include "bridge/plant/NatsBus.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "bridge/UrlMask.h"
#include "bridge/nats/Subject.h"
#include "utils/Logger.h"

namespace bridge::plant {

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace {

// A ring that was full is reported again at most this often while it stays so.
constexpr auto kFullReportInterval = std::chrono::seconds(10);

}  // namespace

namespace {

nats::PublisherSettings withJetStream(nats::PublisherSettings settings, bool jetStream) {
    settings.jetStream = jetStream;
    return settings;
}

}  // namespace

NatsBus::NatsBus(nats::PublisherSettings settings, nats::StreamDelivery delivery)
    : settings_(withJetStream(std::move(settings), delivery.jetStream)),
      delivery_(std::move(delivery)),
      chunks_(std::make_unique<std::atomic<Chunk*>[]>(kMaxStreams / kChunk)) {
    for (size_t i = 0; i < kMaxStreams / kChunk; ++i) {
        chunks_[i].store(nullptr, std::memory_order_relaxed);
    }
}

NatsBus::~NatsBus() {
    close();
}

NatsBus::Stream* NatsBus::at(uint32_t stream) const noexcept {
    if (stream >= kMaxStreams) {
        return nullptr;
    }
    Chunk* chunk = chunks_[stream / kChunk].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : &(*chunk)[stream % kChunk];
}

nats::StreamDelivery NatsBus::deliveryFor(const StreamSettings& streamSettings) const {
    nats::StreamDelivery delivery = delivery_;
    delivery.name = streamSettings.name;
    delivery.messagesPerSecond = streamSettings.messagesPerSecond;
    delivery.messageBytes = streamSettings.largestMessage;
    return delivery;
}

bool NatsBus::open(unsigned threads) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (publisher_) {
        return false;
    }
    Logger(LogLevel::INFO) << "Connecting to NATS: " << maskUrlCredentials(settings_.url);
    if (settings_.url.find('\0') != std::string::npos) {
        Logger(LogLevel::ERROR) << "Invalid NATS URL: contains a NUL character";
        return false;
    }
    std::unique_ptr<nats::Publisher> publisher = nats::Publisher::connect(settings_);
    if (!publisher) {
        return false;
    }
    const int64_t serverMax = publisher->serverMaxPayload();
    maxMessage_ = serverMax > 0 ? static_cast<size_t>(serverMax) : 0;
    double bytesPerSecond = 0;
    for (uint32_t id = 0; id < nextId_; ++id) {
        Stream& stream = *at(id);
        if (!stream.used) {
            continue;
        }
        // A stream the server cannot take (no JetStream stream captures its subject, its
        // spool cannot be used) leaves its device unable to start; the others go on.
        try {
            stream.handle =
                publisher->addStream(stream.streamSettings.subject, format(stream.streamSettings),
                                     stream.counters, deliveryFor(stream.streamSettings));
            stream.problem.clear();
        } catch (const std::exception& e) {
            stream.handle = {};
            stream.problem = e.what();
            Logger(LogLevel::ERROR) << stream.streamSettings.name << ": " << stream.problem;
            continue;
        }
        bytesPerSecond +=
            stream.streamSettings.messagesPerSecond *
            static_cast<double>(nats::HandOffRing::footprint(stream.streamSettings.largestMessage));
    }
    // Each thread's share, twice over: devices are placed by their configured load, and
    // one thread may carry the larger messages.
    const unsigned count = std::max(1U, threads);
    const double share = 2 * bytesPerSecond * kSecondsHandedOff / count;
    ringBytes_ = std::clamp(static_cast<size_t>(share), kMinRing, kMaxRing);
    producers_.clear();
    for (unsigned i = 0; i < count; ++i) {
        producers_.push_back(
            std::make_unique<ThreadProducer>(*this, publisher->addProducer(ringBytes_)));
    }
    publisher->run();
    publisher_ = std::move(publisher);
    return true;
}

void NatsBus::close() {
    std::unique_ptr<nats::Publisher> publisher;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        publisher = std::move(publisher_);
    }
    if (!publisher) {
        return;
    }
    Logger(LogLevel::INFO) << "Closing NATS connection...";
    publisher->stop();  // the bounded drain; what was not confirmed counts lost
    publisher.reset();
    const std::lock_guard<std::mutex> lock(mutex_);
    for (uint32_t id = 0; id < nextId_; ++id) {
        at(id)->handle = {};
        at(id)->problem.clear();
    }
    producers_.clear();
    maxMessage_ = 0;
}

uint32_t NatsBus::addStream(const StreamSettings& streamSettings) {
    if (const std::string problem =
            nats::subjectProblem(streamSettings.subject, streamSettings.largestMessage);
        !problem.empty()) {
        throw std::invalid_argument(problem);
    }
    if (streamSettings.subject.empty()) {
        throw std::invalid_argument("a device needs a NATS subject");
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    if (freeIds_.empty() && nextId_ >= kMaxStreams) {
        throw std::invalid_argument("the plant carries " + std::to_string(kMaxStreams) +
                                    " devices at most");
    }
    // On an open bus the publisher takes it first: a refusal adds nothing.
    nats::StreamHandle handle;
    auto counters = std::make_shared<nats::StreamCounters>();
    if (publisher_) {
        handle = publisher_->addStream(streamSettings.subject, format(streamSettings), counters,
                                       deliveryFor(streamSettings));
    }
    uint32_t id = 0;
    if (!freeIds_.empty()) {
        id = freeIds_.back();
        freeIds_.pop_back();
    } else {
        id = nextId_++;
        if (chunks_[id / kChunk].load(std::memory_order_relaxed) == nullptr) {
            owned_.push_back(std::make_unique<Chunk>());
            chunks_[id / kChunk].store(owned_.back().get(), std::memory_order_release);
        }
    }
    Stream& stream = *at(id);
    stream.streamSettings = streamSettings;
    stream.counters = std::move(counters);
    stream.handle = handle;
    stream.problem.clear();
    stream.used = true;
    return id;
}

void NatsBus::removeStream(uint32_t id) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Stream* stream = at(id);
    if (stream == nullptr || !stream->used) {
        return;
    }
    if (publisher_ && stream->handle.counters != nullptr) {
        publisher_->removeStream(stream->handle);  // the publisher keeps the counters alive
    }
    stream->handle = {};
    stream->counters.reset();
    stream->used = false;
    freeIds_.push_back(id);
}

StreamCounters NatsBus::counters(uint32_t id) const {
    std::shared_ptr<nats::StreamCounters> source;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const Stream* stream = at(id);
        if (stream == nullptr || !stream->used) {
            return {};
        }
        source = stream->counters;
    }
    const nats::StreamCounters::Snapshot s = source->snapshot();
    StreamCounters out;
    out.published = s.published;
    out.pending = s.pending;
    out.lost = s.lostTotal();
    out.lostBy = s.lost;
    return out;
}

MessageProducer& NatsBus::producer(unsigned thread) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return *producers_.at(thread);
}

std::string NatsBus::streamProblem(uint32_t id) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Stream* stream = at(id);
    if (stream == nullptr || !stream->used) {
        return {};
    }
    if (!stream->problem.empty() && publisher_) {
        // Asked before its device starts: no servicing thread reads its handle meanwhile.
        try {
            stream->handle = publisher_->addStream(stream->streamSettings.subject,
                                                   format(stream->streamSettings), stream->counters,
                                                   deliveryFor(stream->streamSettings));
            stream->problem.clear();
        } catch (const std::exception& e) {
            stream->problem = e.what();
        }
    }
    return stream->problem;
}

size_t NatsBus::maxMessage() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return maxMessage_;
}

void NatsBus::ThreadProducer::handOff(uint32_t id, uint32_t dataBytes,
                                      std::span<const uint8_t> message) noexcept {
    const Stream* stream = bus_.at(id);
    if (stream == nullptr || stream->handle.counters == nullptr) {
        return;  // not on this publisher: cannot happen while the plant is open
    }
    const bool taken =
        producer_.offer(stream->handle, message.size(), dataBytes, [&](std::span<uint8_t> out) {
            std::memcpy(out.data(), message.data(), message.size());
            return message.size();
        });
    if (taken) {
        full_ = false;
        return;
    }
    // Loud once, then quiet while it stays full: every message is counted all the same.
    const auto now = std::chrono::steady_clock::now();
    if (!full_ || now - lastReport_ >= kFullReportInterval) {
        lastReport_ = now;
        Logger(LogLevel::ERROR) << stream->streamSettings.name
                                << ": Error publishing to NATS: hand-off to the publishing thread "
                                   "full - the NATS connection does not keep up with the plant";
    }
    full_ = true;
}

}  // namespace bridge::plant
