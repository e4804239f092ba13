#include "bridge/nats/JetStreamSide.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "bridge/UrlMask.h"
#include "bridge/delivery/SpoolRecord.h"
#include "bridge/nats/HandOff.h"
#include "bridge/nats/Publisher.h"
#include "utils/Logger.h"

namespace bridge::nats {

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;
using namespace std::chrono_literals;

namespace {

// A closed connection is replaced this often while the server does not take a new one.
constexpr auto kReconnectEvery = 250ms;
// How long the start checks wait for the server's answer.
constexpr int64_t kCheckWaitMs = 3000;
// How often the servers the cluster announced are read again.
constexpr auto kDiscoverEvery = 2s;

Loss lossFor(delivery::LostReason reason) {
    switch (reason) {
        case delivery::LostReason::BacklogFull:
            return Loss::BacklogFull;
        case delivery::LostReason::SpoolFull:
            return Loss::SpoolFull;
        case delivery::LostReason::SpoolError:
            return Loss::SpoolError;
        case delivery::LostReason::Rejected:
            return Loss::RejectedByServer;
        case delivery::LostReason::AtStop:
            return Loss::PendingAtStop;
    }
    return Loss::PendingAtStop;
}

// A stream's spool directory under spool_dir: its name, with every byte outside
// [A-Za-z0-9_-] (and a leading '.') written as %XX, so that no name can reach outside
// spool_dir or meet another name's directory.
std::string spoolDirectoryOf(const std::string& root, const std::string& name) {
    std::string leaf;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-' || (c == '.' && i > 0);
        if (plain) {
            leaf.push_back(static_cast<char>(c));
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            leaf += hex;
        }
    }
    return root + (root.empty() || root.back() == '/' ? "" : "/") + leaf;
}

bool sameServer(const wire::ServerUrl& a, const wire::ServerUrl& b) {
    return a.host == b.host && a.port == b.port;
}

std::string seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, s >= 100 ? "%.0f" : "%.1f", s);
    return text;
}

}  // namespace

wire::WireConnection::Options JetStreamSide::connectionOptions() {
    wire::WireConnection::Options o;
#ifdef MORVALIN_VERSION
    o.version = MORVALIN_VERSION;
#endif
    return o;
}

std::unique_ptr<JetStreamSide> JetStreamSide::open(const std::string& url, Waker& waker,
                                                   std::string& error) {
    std::string failure;
    std::optional<wire::ServerUrl> server = wire::parseServerUrl(url, failure);
    if (!server) {
        error = "the URL cannot be read: " + failure;
        return nullptr;
    }
    std::unique_ptr<JetStreamSide> side(new JetStreamSide(url, std::move(*server), waker));
    side->connection_ = wire::WireConnection::open({side->server_}, connectionOptions(), failure);
    if (!side->connection_) {
        error = maskUrlCredentials(failure);
        return nullptr;
    }
    side->checks_ = Connection::open(url, side->quiet_, false, &failure);
    if (!side->checks_) {
        error = failure;
        return nullptr;
    }
    jsOptions o;
    jsOptions_Init(&o);
    o.Wait = kCheckWaitMs;
    if (const natsStatus s = natsConnection_JetStream(&side->checksJs_, side->checks_->get(), &o);
        s != NATS_OK) {
        side->checksJs_ = nullptr;
        error = std::string("cannot create a JetStream context: ") + statusText(s);
        return nullptr;
    }
    // A closed connection is logged (with why) as the delivery finds it, before the
    // devices' lines about it.
    side->delivery_ = std::make_unique<delivery::JetStreamDelivery>(
        side->connection_.get(), delivery::DeliveryOptions{}, [&waker] { waker.wakeNow(); },
        [s = side.get()] { s->noticeClosed(); });
    if (!side->delivery_->start(error)) {
        return nullptr;
    }
    side->connector_ = std::thread(&JetStreamSide::connectorMain, side.get());
    return side;
}

JetStreamSide::JetStreamSide(std::string url, wire::ServerUrl server, Waker& waker)
    : url_(std::move(url)),
      server_(std::move(server)),
      logUrl_(maskUrlCredentials(url_)),
      waker_(waker) {}

JetStreamSide::~JetStreamSide() {
    {
        const std::lock_guard lock(connectorMutex_);
        connectorStop_ = true;
    }
    connectorWake_.notify_all();
    if (connector_.joinable()) {
        connector_.join();
    }
    ready_.reset();
    delivery_.reset();  // its context before the connection
    connection_.reset();
    if (checksJs_ != nullptr) {
        jsCtx_Destroy(checksJs_);
    }
    checks_.reset();
}

// --- start checks

void JetStreamSide::checkCapture(const std::string& subject, const StreamDelivery& d) {
    const std::string device = "Device '" + (d.name.empty() ? subject : d.name) + "': ";
    jsOptions o;
    jsOptions_Init(&o);
    o.Stream.Info.SubjectsFilter = subject.c_str();
    jsStreamInfoList* list = nullptr;
    jsErrCode code{};
    const natsStatus s = js_Streams(&list, checksJs_, &o, &code);
    const bool none =
        s == NATS_NOT_FOUND || (s == NATS_OK && (list == nullptr || list->Count == 0));
    if (none) {
        if (list != nullptr) {
            jsStreamInfoList_Destroy(list);
        }
        throw std::invalid_argument(
            device + "no JetStream stream captures its subject '" + subject +
            "' - create one whose subjects include it (for example: nats stream add PLANT "
            "--subjects '" +
            subject +
            "' --storage file --replicas 3 --dupe-window 2m), or set delivery = "
            "\"core\"");
    }
    if (s == NATS_NO_RESPONDERS) {
        throw std::invalid_argument(device +
                                    "the NATS server answers no JetStream requests: enable "
                                    "JetStream on it (jetstream {} in its configuration), or set "
                                    "delivery = \"core\"");
    }
    if (s != NATS_OK) {
        Logger(LogLevel::WARNING) << device << "could not check which JetStream stream captures '"
                                  << subject << "': " << statusText(s)
                                  << "; publishing to it anyway";
        return;
    }
    const jsStreamInfo* info = list->List[0];
    const std::string stream =
        info->Config != nullptr && info->Config->Name != nullptr ? info->Config->Name : "?";
    const double window =
        info->Config != nullptr ? static_cast<double>(info->Config->Duplicates) / 1e9 : 0.0;
    jsStreamInfoList_Destroy(list);
    if (d.messagesPerSecond <= 0) {
        return;
    }
    // The longest outage whose messages the backlog and spool can keep: every one of them
    // may be re-sent after it, and the stream drops a re-sent message only within its
    // duplicate window.
    const auto perMessage = static_cast<double>(d.messageBytes);
    double held = static_cast<double>(d.backlogBytes) / (perMessage + 16.0) / d.messagesPerSecond;
    if (!d.spoolDir.empty() && d.spoolMaxBytes == 0) {
        if (window > 0) {
            Logger(LogLevel::WARNING)
                << device << "the stream '" << stream << "' drops re-sent messages for "
                << seconds(window)
                << " s (its duplicate window) and the spool has no size bound: after an outage "
                   "longer than "
                << seconds(window)
                << " s a message may be stored twice - raise the stream's duplicate window to "
                   "the longest outage to ride out, and bound the spool (spool_max_mb)";
        }
        return;
    }
    if (!d.spoolDir.empty()) {
        held += static_cast<double>(d.spoolMaxBytes) /
                (perMessage + static_cast<double>(delivery::kRecordOverhead)) / d.messagesPerSecond;
    }
    if (window > 0 && window < held) {
        Logger(LogLevel::WARNING)
            << device << "the stream '" << stream << "' drops re-sent messages for "
            << seconds(window) << " s (its duplicate window), less than the " << seconds(held)
            << " s of messages the backlog" << (d.spoolDir.empty() ? "" : " and spool")
            << " can hold: after an outage longer than " << seconds(window)
            << " s a message may be stored twice - raise the stream's duplicate window (nats "
               "stream edit "
            << stream << " --dupe-window " << static_cast<long long>(std::ceil(held)) << "s)";
    }
}

uint32_t JetStreamSide::addStream(const std::string& subject, const StreamDelivery& delivery,
                                  std::shared_ptr<StreamCounters> counters, uint64_t& carriedOver) {
    checkCapture(subject, delivery);
    delivery::StreamConfig config;
    config.name = delivery.name.empty() ? subject : delivery.name;
    config.subject = subject;
    config.backlogBytes = std::max<size_t>(delivery.backlogBytes, 4096);
    if (!delivery.spoolDir.empty()) {
        config.spoolDirectory = spoolDirectoryOf(delivery.spoolDir, config.name);
        config.spoolMaxBytes =
            delivery.spoolMaxBytes == 0 ? UINT64_MAX : delivery.spoolMaxBytes;  // 0: no bound
    }
    const std::lock_guard lock(mutex_);
    std::string error;
    const auto id = delivery_->addStream(config, error);
    if (!id) {
        throw std::runtime_error("Device '" + config.name + "': its spool in " +
                                 config.spoolDirectory + " cannot be used: " + error +
                                 " - check spool_dir and its permissions");
    }
    carriedOver = delivery_->counters(*id).submitted;
    if (carriedOver > 0) {
        Logger(LogLevel::INFO) << "Device '" << config.name << "': " << carriedOver
                               << " messages of an earlier run in its spool ("
                               << config.spoolDirectory << "), sent first";
    }
    Entry entry;
    entry.id = *id;
    entry.counters = std::move(counters);
    entries_.emplace(*id, std::move(entry));
    return *id;
}

// --- the publishing thread

void JetStreamSide::submit(uint32_t id, std::span<const uint8_t> payload) {
    const std::lock_guard lock(mutex_);
    delivery_->submit(id, payload);
}

void JetStreamSide::count(Entry& entry) {
    const delivery::StreamCounters c = delivery_->counters(entry.id);
    if (c.acked > entry.acked) {
        entry.counters->countPublished(c.acked - entry.acked);
        entry.acked = c.acked;
    }
    for (size_t r = 0; r < delivery::kLostReasons; ++r) {
        if (c.lost[r] > entry.lost[r]) {
            entry.counters->countLost(lossFor(static_cast<delivery::LostReason>(r)),
                                      c.lost[r] - entry.lost[r]);
            entry.lost[r] = c.lost[r];
        }
    }
}

JetStreamSide::Clock::time_point JetStreamSide::turn(Clock::time_point now) {
    if (readyFlag_.load(std::memory_order_acquire)) {
        takeNewConnection();
    }
    const std::lock_guard lock(mutex_);
    if (now >= nextDiscovery_ && connection_ && !connection_->closed()) {
        nextDiscovery_ = now + kDiscoverEvery;
        rememberDiscoveredServers();
    }
    const Clock::time_point next = delivery_->turn(now);
    if (connection_ && connection_->closed()) {
        noticeClosed();
    }
    for (auto& [id, entry] : entries_) {
        count(entry);
    }
    return next;
}

bool JetStreamSide::release(uint32_t id, Clock::time_point now, std::chrono::milliseconds grace) {
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) {
        return true;
    }
    Entry& entry = it->second;
    if (!entry.removing) {
        entry.removing = true;
        entry.removeStarted = now;
    }
    const delivery::StreamCounters c = delivery_->counters(entry.id);
    if (c.pendingMemory > 0 && now - entry.removeStarted < grace) {
        return false;
    }
    count(entry);
    const delivery::StopReport report = delivery_->removeStream(entry.id, now);
    entry.counters->countLost(Loss::PendingAtStop, report.lost);
    entries_.erase(it);
    return true;
}

void JetStreamSide::stop(Clock::time_point deadline, std::chrono::milliseconds disconnectedWait) {
    if (readyFlag_.load(std::memory_order_acquire)) {
        takeNewConnection();
    }
    {
        const std::lock_guard lock(connectorMutex_);
        connectorStop_ = true;
    }
    connectorWake_.notify_all();
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    const bool up = connection_ && !connection_->closed();
    if (!up) {
        deadline = std::min(deadline, Clock::now() + disconnectedWait);
    }
    (void)delivery_->stop(deadline);
    for (auto& [id, entry] : entries_) {
        count(entry);
    }
}

// The servers the cluster announced: a new connection tries them too, when the one of
// the URL is the one that went down. Reached with the URL's credentials and TLS.
void JetStreamSide::rememberDiscoveredServers() {
    const wire::ServerUrl& like = server_;
    std::vector<wire::ServerUrl> list;
    for (const std::string& announced : connection_->announcedServers()) {
        std::string ignored;
        std::optional<wire::ServerUrl> one = wire::parseServerUrl(announced, ignored);
        if (!one || announced.find('@') != std::string::npos) {
            continue;  // "host:port" only: credentials are the URL's
        }
        wire::ServerUrl url = std::move(*one);
        url.tls = like.tls;
        url.user = like.user;
        url.password = like.password;
        url.token = like.token;
        list.push_back(std::move(url));
    }
    const std::lock_guard lock(connectorMutex_);
    discovered_ = std::move(list);
}

void JetStreamSide::takeNewConnection() {
    std::unique_ptr<wire::WireConnection> fresh;
    {
        const std::lock_guard lock(connectorMutex_);
        fresh = std::move(ready_);
        readyFlag_.store(false, std::memory_order_release);
    }
    if (!fresh) {
        return;
    }
    const std::lock_guard lock(mutex_);
    std::string error;
    if (!delivery_->replaceConnection(fresh.get(), error)) {
        Logger(LogLevel::ERROR) << "NATS connection for JetStream: " << error;
        const std::lock_guard again(connectorMutex_);
        needConnection_ = true;
        connectorWake_.notify_all();
        return;  // the fresh one goes; the delivery waits for the next
    }
    connection_ = std::move(fresh);  // the old one goes
    if (lostReported_) {
        lostReported_ = false;
        // The server it reached may be another the cluster announced.
        Logger(LogLevel::INFO) << "NATS connection for JetStream re-established: " << logUrl_
                               << " (on " << wire::endpointText(connection_->server()) << ")";
    }
}

// --- the connector thread

void JetStreamSide::connectorMain() {
    std::unique_lock lock(connectorMutex_);
    while (true) {
        connectorWake_.wait(lock, [&] { return connectorStop_ || (needConnection_ && !ready_); });
        if (connectorStop_) {
            return;
        }
        std::vector<wire::ServerUrl> servers{server_};
        for (const wire::ServerUrl& other : discovered_) {  // written under the lock too
            if (std::none_of(servers.begin(), servers.end(),
                             [&](const wire::ServerUrl& s) { return sameServer(s, other); })) {
                servers.push_back(other);
            }
        }
        lock.unlock();
        std::string failure;
        std::unique_ptr<wire::WireConnection> fresh =
            wire::WireConnection::open(servers, connectionOptions(), failure);
        lock.lock();
        if (fresh) {
            ready_ = std::move(fresh);
            needConnection_ = false;
            failureReported_ = false;
            readyFlag_.store(true, std::memory_order_release);
            waker_.wakeNow();
        } else {
            if (!failureReported_) {
                failureReported_ = true;
                Logger(LogLevel::WARNING) << "NATS connection for JetStream: cannot connect: "
                                          << maskUrlCredentials(failure) << " (tried every "
                                          << std::chrono::milliseconds(kReconnectEvery).count()
                                          << " ms until one takes it)";
            }
            connectorWake_.wait_for(lock, kReconnectEvery, [&] { return connectorStop_; });
        }
    }
}

// The publishing thread: the delivery's connection has closed. Once per closed
// connection (lostReported_ is cleared when a new one is taken).
void JetStreamSide::noticeClosed() {
    if (lostReported_ || stopping_) {
        return;  // stopping: no new connection comes, what is pending is spooled or lost
    }
    lostReported_ = true;
    delivery_->connectionLost();
    Logger(LogLevel::WARNING)
        << "NATS connection for JetStream lost: " << logUrl_ << " (" << connection_->why()
        << ") - each device's messages wait in its backlog (and spool) and are sent again, "
           "in order, on a new connection (tried every "
        << std::chrono::milliseconds(kReconnectEvery).count() << " ms)";
    {
        const std::lock_guard lock(connectorMutex_);
        needConnection_ = true;
    }
    connectorWake_.notify_all();
}

}  // namespace bridge::nats
