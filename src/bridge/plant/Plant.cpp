#include "bridge/plant/Plant.h"

#include <algorithm>
#include <ctime>
#include <future>
#include <stdexcept>
#include <thread>

#include "ConnectionParameters.h"
#include "bridge/ForkGuard.h"
#include "bridge/Payload.h"
#include "bridge/plant/DeviceLink.h"
#include "bridge/plant/Resolver.h"
#include "bridge/plant/ServicingThread.h"
#include "net/UdpSocket.h"
#include "utils/Logger.h"

namespace bridge::plant {

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace {

// The low byte of a Class 1 datagram's connection ID (item count, item type and item
// length before it, 2 bytes each): the servicing threads' mark in the IDs they propose.
constexpr uint32_t kConnectionIdLowByte = 6;

double packetsPerSecond(const DeviceSettings& settings) {
    return settings.rpi == 0 ? 0 : 1e6 / settings.rpi;
}

// The receive queue each member of the shared port asks for.
constexpr int kSharedReceiveBuffer = 8 << 20;

// The largest T->O data a connection opens for: one UDP datagram without IP
// fragmentation, less the 2-byte sequence count.
constexpr size_t kLargestData = eipScanner::kMaxUnfragmentedConnectionSize - 2;

size_t largestMessage(const DeviceSettings& settings, uint16_t dataBytes) {
    return settings.useBinaryFormat ? binaryPayloadSize(dataBytes)
                                    : jsonPayloadBound(std::time(nullptr), dataBytes);
}

}  // namespace

unsigned Plant::defaultThreads(double packetsPerSecond, size_t devices) noexcept {
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    const auto byPackets =
        static_cast<unsigned>((packetsPerSecond + kPacketsPerThread - 1) / kPacketsPerThread);
    const auto byDevices = static_cast<unsigned>(
        std::min<size_t>((devices + kDevicesPerThread - 1) / kDevicesPerThread, cores));
    return std::clamp(std::max(byPackets, byDevices), 1U, cores);
}

Plant::Plant(PlantSettings settings, std::unique_ptr<MessageBus> bus)
    : settings_(settings),
      ownerProcess_(currentProcessId()),
      bus_(std::move(bus)),
      resolver_(std::make_unique<Resolver>()),
      port_(settings.port) {}

Plant::~Plant() {
    if (ownerProcess_ != currentProcessId()) {
        // A copy made by fork(): its threads are not in this process; leave it all alone.
        // NOLINTBEGIN(clang-analyzer-cplusplus.NewDeleteLeaks)
        for (auto& thread : threads_) {
            static_cast<void>(thread.release());
        }
        static_cast<void>(bus_.release());
        static_cast<void>(resolver_.release());
        // NOLINTEND(clang-analyzer-cplusplus.NewDeleteLeaks)
        return;
    }
    close();
}

bool Plant::isOpen() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

unsigned Plant::threadCount() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<unsigned>(threads_.size());
}

uint16_t Plant::port() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return port_;
}

bool Plant::open() {
    if (ownerProcess_ != currentProcessId()) {
        Logger(LogLevel::ERROR) << "Cannot open a plant inherited through fork: it belongs to "
                                   "the parent process; create the plant in the process that "
                                   "runs it";
        return false;
    }
    if (natsClientInheritedThroughFork()) {
        Logger(LogLevel::ERROR)
            << "Cannot open a plant in a process forked after NATS was used: the NATS "
               "client's threads do not survive fork; fork before opening any plant, or "
               "start child processes with the 'spawn' or 'forkserver' method";
        return false;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    if (open_) {
        Logger(LogLevel::WARNING) << "Plant is already open";
        return false;
    }
    double load = 0;
    for (const auto& [name, entry] : devices_) {
        load += packetsPerSecond(entry.device->settings());
    }
    const unsigned count =
        settings_.threads != 0 ? settings_.threads : defaultThreads(load, devices_.size());
    Logger(LogLevel::INFO) << "Opening plant: " << devices_.size() << " devices, " << count
                           << " servicing thread" << (count == 1 ? "" : "s") << ", local UDP port "
                           << settings_.port;
    // The shared port: one member per thread. A port that some other socket holds fails
    // here, before anything is opened (a member of another group of this user's would
    // otherwise join it and take a share of its datagrams).
    std::vector<eipScanner::net::UdpSocket> members;
    try {
        uint16_t port = settings_.port;
        if (port != 0) {
            (void)eipScanner::net::UdpSocket::bind(port);
        }
        for (unsigned i = 0; i < count; ++i) {
            members.push_back(eipScanner::net::UdpSocket::bindShared(port));
            // Many devices' data in one queue: room for a thread held up some 20 ms at
            // 50,000 datagrams a second (as far as net.core.rmem_max allows).
            members.back().requestReceiveBuffer(kSharedReceiveBuffer);
            port = members.back().localPort();
        }
        if (count > 1) {
            members.front().steerByPayloadByte(kConnectionIdLowByte);
        }
        port_ = port;
    } catch (const std::exception& e) {
        Logger(LogLevel::ERROR) << "Cannot open the plant: " << e.what()
                                << " (the plant's port is for its devices alone)";
        return false;
    }
    noteNatsClientUsed();
    if (!bus_->open(count)) {
        Logger(LogLevel::ERROR) << "Failed to initialize NATS";
        return false;
    }
    try {
        for (unsigned i = 0; i < count; ++i) {
            threads_.push_back(std::make_unique<ServicingThread>(i, std::move(members[i]),
                                                                 count > 1, *bus_, *resolver_));
        }
        for (auto& thread : threads_) {
            thread->startThread();
        }
    } catch (const std::exception& e) {
        Logger(LogLevel::ERROR) << "Cannot open the plant: " << e.what();
        threads_.clear();
        bus_->close();
        return false;
    }
    std::vector<Entry*> ordered;
    for (auto& [name, entry] : devices_) {
        ordered.push_back(&entry);
    }
    std::sort(ordered.begin(), ordered.end(),
              [](const Entry* a, const Entry* b) { return a->order < b->order; });
    for (Entry* entry : ordered) {
        place(*entry);
    }
    open_ = true;
    Logger(LogLevel::INFO) << "Plant open on local UDP port " << port_;
    return true;
}

// On the thread with the least configured load, for the device's whole life.
void Plant::place(Entry& entry) {
    ServicingThread* best = threads_.front().get();
    for (const auto& thread : threads_) {
        if (thread->load() < best->load()) {
            best = thread.get();
        }
    }
    best->addLoad(packetsPerSecond(entry.device->settings()));
    const std::shared_ptr<DeviceLink> device = entry.device;
    best->call([best, device] { best->attach(device); });
    entry.thread = best;
}

void Plant::close() {
    std::vector<std::string> names;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!open_) {
            return;
        }
        for (const auto& [name, entry] : devices_) {
            names.push_back(name);
        }
    }
    Logger(LogLevel::INFO) << "Closing plant: " << names.size() << " devices";
    stopDevices(names);
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [name, entry] : devices_) {
        if (entry.thread != nullptr) {
            ServicingThread* thread = entry.thread;
            DeviceLink* device = entry.device.get();
            thread->call([thread, device] { thread->detach(*device); });
            entry.thread = nullptr;
        }
    }
    for (auto& thread : threads_) {
        thread->stopThread();
    }
    bus_->close();
    threads_.clear();
    open_ = false;
    // What the NATS side could not deliver, once its drain is over: one line per device
    // that lost messages, with the reasons.
    uint64_t lostInAll = 0;
    for (const auto& [name, entry] : devices_) {
        const StreamCounters counts = bus_->counters(entry.device->stream());
        const uint64_t beforeOpen = entry.device->lostBeforeOpen();
        if (counts.lost + beforeOpen == 0) {
            continue;
        }
        lostInAll += counts.lost + beforeOpen;
        Logger line(LogLevel::WARNING);
        line << name << ": Messages lost: " << counts.lost + beforeOpen << " -";
        const char* separator = " ";
        if (beforeOpen != 0) {
            line << separator << beforeOpen << ' ' << kBeforeOpenText;
            separator = ", ";
        }
        for (size_t i = 0; i < nats::kLossReasons; ++i) {
            if (counts.lostBy[i] != 0) {
                line << separator << counts.lostBy[i] << ' '
                     << nats::lossText(static_cast<nats::Loss>(i));
                separator = ", ";
            }
        }
    }
    Logger(lostInAll == 0 ? LogLevel::INFO : LogLevel::WARNING)
        << "Plant closed - Messages lost: " << lostInAll;
}

void Plant::addDevice(const DeviceSettings& settings) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (settings.name.empty()) {
        throw std::invalid_argument("a device needs a name");
    }
    if (devices_.count(settings.name) != 0) {
        throw std::invalid_argument("a device named '" + settings.name + "' is in the plant");
    }
    StreamSettings streamSettings;
    streamSettings.name = settings.name;
    streamSettings.subject = settings.natsSubject;
    streamSettings.binary = settings.useBinaryFormat;
    // The subject shares the server's control line with the size of any message the
    // format can produce; the ring is sized by what this device's t2o_size produces.
    streamSettings.largestMessage = largestMessage(settings, kLargestData);
    streamSettings.messagesPerSecond = packetsPerSecond(settings);
    const uint32_t stream = bus_->addStream(streamSettings);
    Entry entry;
    entry.device = std::make_shared<DeviceLink>(settings, stream);
    entry.order = nextOrder_++;
    Logger(LogLevel::INFO) << settings.name << ": Device added - PLC: " << settings.plcAddress
                           << " Subject: " << settings.natsSubject
                           << " Format: " << (settings.useBinaryFormat ? "Binary" : "JSON")
                           << " Assemblies: config=" << static_cast<int>(settings.configAssembly)
                           << " o2t=" << static_cast<int>(settings.o2tAssembly)
                           << " t2o=" << static_cast<int>(settings.t2oAssembly)
                           << " t2oSize=" << settings.t2oSize << " rpi=" << settings.rpi
                           << " port=" << settings.port
                           << " timeoutMultiplier=" << static_cast<int>(settings.timeoutMultiplier);
    auto [at, inserted] = devices_.emplace(settings.name, std::move(entry));
    if (open_) {
        place(at->second);
    }
}

std::shared_ptr<DeviceLink> Plant::find(const std::string& name, ServicingThread** thread) {
    const auto found = devices_.find(name);
    if (found == devices_.end()) {
        return nullptr;
    }
    *thread = found->second.thread;
    return found->second.device;
}

std::vector<bool> Plant::startDevices(const std::vector<std::string>& names, bool wait,
                                      bool quiet) {
    std::vector<std::optional<std::future<bool>>> pending(names.size());
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const size_t serverMax = open_ ? bus_->maxMessage() : 0;
        for (size_t i = 0; i < names.size(); ++i) {
            ServicingThread* thread = nullptr;
            const std::shared_ptr<DeviceLink> device = find(names[i], &thread);
            if (!device) {
                Logger(LogLevel::ERROR) << "No device named '" << names[i] << "' in the plant";
                continue;
            }
            if (!open_ || thread == nullptr) {
                Logger(LogLevel::ERROR) << names[i] << ": Cannot start: the plant is not open";
                continue;
            }
            if (const DeviceState state = device->state();
                state != DeviceState::stopped && state != DeviceState::failed) {
                Logger(LogLevel::WARNING) << names[i] << ": Bridge is already running";
                continue;
            }
            auto done = std::make_shared<std::promise<bool>>();
            pending[i] = done->get_future();
            // A message above the server's max_payload is refused by the client, every one.
            const DeviceSettings& settings = device->settings();
            const size_t largest = largestMessage(settings, settings.t2oSize);
            if (std::string problem = bus_->streamProblem(device->stream()); !problem.empty()) {
                thread->post([device, done, problem = std::move(problem)] {
                    device->refuseStart(problem, std::move(*done));
                });
                continue;
            }
            if (serverMax > 0 && largest > serverMax) {
                std::string reason =
                    "NATS server's max_payload is " + std::to_string(serverMax) +
                    " bytes, smaller than the largest message of this device (" +
                    std::to_string(largest) +
                    " bytes: " + (settings.useBinaryFormat ? "binary" : "JSON") +
                    " with t2o_size " + std::to_string(settings.t2oSize) +
                    ") - raise max_payload in the server's configuration, or lower t2o_size";
                Logger(quiet ? LogLevel::DEBUG : LogLevel::ERROR) << names[i] << ": " << reason;
                thread->post([device, done, reason = std::move(reason)] {
                    device->refuseStart(reason, std::move(*done));
                });
                continue;
            }
            thread->post([device, done, quiet] {
                device->start(std::move(*done), DeviceLink::Clock::now(), quiet);
            });
        }
    }
    std::vector<bool> results(names.size(), false);
    for (size_t i = 0; i < names.size(); ++i) {
        if (!pending[i]) {
            continue;
        }
        results[i] = wait ? pending[i]->get() : true;
    }
    return results;
}

void Plant::stopDevices(const std::vector<std::string>& names) {
    std::vector<std::future<bool>> pending;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& name : names) {
            ServicingThread* thread = nullptr;
            const std::shared_ptr<DeviceLink> device = find(name, &thread);
            if (!device) {
                Logger(LogLevel::ERROR) << "No device named '" << name << "' in the plant";
                continue;
            }
            if (thread == nullptr) {
                continue;  // not placed: never started
            }
            auto done = std::make_shared<std::promise<bool>>();
            pending.push_back(done->get_future());
            thread->post(
                [device, done] { device->stop(std::move(*done), DeviceLink::Clock::now()); });
        }
    }
    for (auto& finished : pending) {
        (void)finished.get();
    }
}

bool Plant::removeDevice(const std::string& name) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (devices_.count(name) == 0) {
            Logger(LogLevel::ERROR) << "No device named '" << name << "' in the plant";
            return false;
        }
    }
    stopDevices({name});
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = devices_.find(name);
    if (found == devices_.end()) {
        return false;  // removed meanwhile by another thread
    }
    Entry& entry = found->second;
    if (entry.thread != nullptr) {
        ServicingThread* thread = entry.thread;
        DeviceLink* device = entry.device.get();
        thread->call([thread, device] { thread->detach(*device); });
        thread->addLoad(-packetsPerSecond(device->settings()));
    }
    bus_->removeStream(entry.device->stream());
    devices_.erase(found);
    Logger(LogLevel::INFO) << name << ": Device removed";
    return true;
}

std::vector<DeviceStats> Plant::stats() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto now = DeviceLink::Clock::now();
    std::vector<std::pair<uint64_t, DeviceStats>> rows;
    rows.reserve(devices_.size());
    for (const auto& [name, entry] : devices_) {
        const DeviceLink& device = *entry.device;
        DeviceStats row;
        row.name = name;
        row.state = device.state();
        row.subject = device.settings().natsSubject;
        // Published before received: a packet counted in between shows as pending, never
        // as more published than received.
        const StreamCounters counters = bus_->counters(device.stream());
        row.lostBeforeOpen = device.lostBeforeOpen();
        row.received = device.received();
        row.published = counters.published;
        row.pending = counters.pending;
        row.lost = counters.lost + row.lostBeforeOpen;
        row.lostBy = counters.lostBy;
        row.reconnects = device.reconnects();
        row.forwardOpens = device.forwardOpens();
        row.startFailures = device.startFailures();
        DeviceLink::Failure failure = device.lastFailure();
        row.lastError = std::move(failure.reason);
        if (failure.at) {
            row.lastErrorAge = std::chrono::duration<double>(now - *failure.at).count();
        }
        if (const auto last = device.lastPacket()) {
            row.lastPacketAge = std::chrono::duration<double>(now - *last).count();
        }
        row.thread = device.thread();
        rows.emplace_back(entry.order, std::move(row));
    }
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<DeviceStats> out;
    out.reserve(rows.size());
    for (auto& [order, row] : rows) {
        out.push_back(std::move(row));
    }
    return out;
}

uint64_t Plant::unmatchedDatagrams() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    uint64_t total = 0;
    for (const auto& thread : threads_) {
        total += thread->unmatchedDatagrams();
    }
    return total;
}

}  // namespace bridge::plant
