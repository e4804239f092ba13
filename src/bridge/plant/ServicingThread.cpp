#include "bridge/plant/ServicingThread.h"

#include <pthread.h>

#include <exception>
#include <future>
#include <random>

#include "bridge/plant/DeviceLink.h"
#include "bridge/plant/Resolver.h"
#include "utils/Logger.h"

namespace bridge::plant {

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace {

// What an epoll token names: the low bits the kind, the rest a device's slot.
enum Kind : uint64_t { kWaker = 0, kShared = 1, kSession = 2, kOwnSocket = 3 };
constexpr uint64_t kKindBits = 2;
constexpr uint64_t kKindMask = (1U << kKindBits) - 1;

uint64_t token(Kind kind, uint32_t slot) {
    return (uint64_t{slot} << kKindBits) | kind;
}

// The connection ID of a Class 1 datagram: item count, item type, item length (2 bytes
// each), then the sequenced address item's ID, little-endian (EtherNet/IP Vol. 2, 2-6).
constexpr size_t kConnectionIdOffset = 6;

uint32_t connectionIdOf(std::span<const uint8_t> bytes) noexcept {
    return uint32_t{bytes[kConnectionIdOffset]} | (uint32_t{bytes[kConnectionIdOffset + 1]} << 8) |
           (uint32_t{bytes[kConnectionIdOffset + 2]} << 16) |
           (uint32_t{bytes[kConnectionIdOffset + 3]} << 24);
}

uint32_t randomStart() {
    std::random_device device;
    return device();
}

// The longest wait without anything due: commands come with a wake-up anyway.
constexpr auto kLongestWait = std::chrono::seconds(1);

}  // namespace

ServicingThread::ServicingThread(unsigned index, eipScanner::net::UdpSocket shared, bool steered,
                                 MessageBus& bus, Resolver& resolver)
    : index_(index),
      shared_(std::move(shared)),
      steered_(steered),
      bus_(bus),
      producer_(bus.producer(index)),
      resolver_(resolver),
      nextConnectionId_(randomStart()) {
    // The O->T sends of its devices on the shared port go out together, once a turn.
    shared_.gatherSends();
    epoll_.add(waker_.fd(), EPOLLIN, token(kWaker, 0));
    epoll_.add(shared_.fd(), EPOLLIN | EPOLLONESHOT, token(kShared, 0));
}

ServicingThread::~ServicingThread() {
    stopThread();
}

void ServicingThread::startThread() {
    thread_ = std::thread(&ServicingThread::run, this);
}

void ServicingThread::stopThread() {
    if (!thread_.joinable()) {
        return;
    }
    quit_.store(true);
    waker_.wake();
    thread_.join();
}

void ServicingThread::addLoad(double packetsPerSecond) noexcept {
    double now = load_.load();
    while (!load_.compare_exchange_weak(now, now + packetsPerSecond)) {
    }
}

void ServicingThread::post(std::function<void()> work) {
    {
        const std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.push_back(std::move(work));
    }
    waker_.wake();
}

void ServicingThread::call(const std::function<void()>& work) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    post([&] {
        work();
        done.set_value();
    });
    finished.wait();
}

void ServicingThread::runQueued() {
    {
        const std::lock_guard<std::mutex> lock(queueMutex_);
        running_.swap(queue_);
    }
    for (auto& work : running_) {
        try {
            work();
        } catch (const std::exception& e) {
            Logger(LogLevel::ERROR) << "Servicing thread " << index_ << ": " << e.what();
        }
    }
    running_.clear();
}

// ---- devices ---------------------------------------------------------------------------

void ServicingThread::attach(const std::shared_ptr<DeviceLink>& device) {
    uint32_t slot = 0;
    if (!freeSlots_.empty()) {
        slot = freeSlots_.back();
        freeSlots_.pop_back();
        slots_[slot] = device;
    } else {
        slot = static_cast<uint32_t>(slots_.size());
        slots_.push_back(device);
    }
    device->attach(*this, slot);
}

void ServicingThread::detach(DeviceLink& device) {
    const uint32_t slot = device.slot();
    timers_.cancel(slot);
    device.detach();
    slots_[slot].reset();
    freeSlots_.push_back(slot);
}

uint32_t ServicingThread::proposeConnectionId() noexcept {
    for (;;) {
        const uint32_t id = (nextConnectionId_++ << 8) | (index_ & 0xFFU);
        if (id != 0 && byConnectionId_.find(id) == byConnectionId_.end()) {
            return id;
        }
    }
}

bool ServicingThread::claimConnectionId(uint32_t id, DeviceLink& device) {
    if (steered_ && (id & 0xFFU) != (index_ & 0xFFU)) {
        return false;  // the shared port hands its datagrams to another thread
    }
    return byConnectionId_.emplace(id, &device).second;
}

void ServicingThread::releaseConnectionId(uint32_t id) noexcept {
    byConnectionId_.erase(id);
}

void ServicingThread::watchSession(int fd, uint32_t events, DeviceLink& device) {
    epoll_.add(fd, events, token(kSession, device.slot()));
}

void ServicingThread::rewatchSession(int fd, uint32_t events, DeviceLink& device) {
    epoll_.modify(fd, events, token(kSession, device.slot()));
}

void ServicingThread::watchOwnSocket(int fd, DeviceLink& device) {
    epoll_.add(fd, EPOLLIN, token(kOwnSocket, device.slot()));
}

void ServicingThread::unwatch(int fd) noexcept {
    epoll_.remove(fd);
}

void ServicingThread::resolve(DeviceLink& device, const std::string& host, uint64_t attempt) {
    std::shared_ptr<DeviceLink> kept = slots_[device.slot()];
    resolver_.lookUp(
        host, [this, kept, attempt](std::vector<uint32_t> addresses, std::string error) {
            post([this, kept, attempt, addresses = std::move(addresses),
                  error = std::move(error)]() mutable {
                if (kept->attachedTo(this)) {
                    guarded(*kept, "resolving", [&] {
                        kept->resolved(attempt, std::move(addresses), error, Clock::now());
                    });
                }
            });
        });
}

void ServicingThread::reschedule(DeviceLink& device) {
    const Clock::time_point wake = device.nextWake();
    if (wake == Clock::time_point::max()) {
        timers_.cancel(device.slot());
    } else {
        timers_.schedule(device.slot(), wake);
    }
}

// A step of one device: an exception (out of memory while building a message, for one)
// is that device's alone; it is logged and the thread goes on with the others.
void ServicingThread::guarded(DeviceLink& device, const char* what,
                              const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& e) {
        Logger(LogLevel::ERROR) << device.settings().name << ": Exception while " << what
                                << " EIP connection: " << e.what();
    }
    if (device.attachedTo(this)) {
        reschedule(device);
    }
}

bool ServicingThread::readSharedPort(Clock::time_point until) {
    sharedReader_.receive(shared_, until, true,
                          [this](uint32_t source, std::span<const uint8_t> bytes, bool truncated,
                                 Clock::time_point now) {
                              ++sharedRead_;
                              if (bytes.size() < kConnectionIdOffset + 4) {
                                  unmatched_.fetch_add(1, std::memory_order_relaxed);
                                  return true;
                              }
                              const auto found = byConnectionId_.find(connectionIdOf(bytes));
                              if (found == byConnectionId_.end()) {
                                  unmatched_.fetch_add(1, std::memory_order_relaxed);
                                  return true;
                              }
                              DeviceLink& device = *found->second;
                              guarded(device, "servicing",
                                      [&] { device.onDatagram(source, bytes, truncated, now); });
                              return true;
                          });
    return sharedReader_.hasPending();
}

void ServicingThread::serviceSharedPort(Clock::time_point now) {
    const uint64_t before = sharedRead_;
    (void)readSharedPort(now + kReceiveBudget);
    if (sharedRead_ != before || sharedReader_.hasPending()) {
        // Datagrams are coming: the next ones wait for the interval.
        sharedArmed_ = false;
        rearmAt_ = now + kReadInterval;
        return;
    }
    // Quiet: the next datagram wakes the thread (re-arming looks at what is there now).
    epoll_.modify(shared_.fd(), EPOLLIN | EPOLLONESHOT, token(kShared, 0));
    sharedArmed_ = true;
}

void ServicingThread::serviceTimers(Clock::time_point now) {
    due_.clear();
    while (auto slot = timers_.popDue(now + kTolerance)) {
        due_.push_back(*slot);
    }
    for (const uint32_t slot : due_) {
        if (slot < slots_.size() && slots_[slot]) {
            const std::shared_ptr<DeviceLink> device = slots_[slot];
            guarded(*device, "servicing", [&] { device->onTimer(now); });
        }
    }
}

void ServicingThread::run() {
    // Named for top -H and /proc/PID/task/*/comm.
    const std::string name = "morvalin-plant" + std::to_string(index_);
    (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    while (!quit_.load()) {
        serviceTimers(Clock::now());
        if (!sharedArmed_ && Clock::now() >= rearmAt_) {
            serviceSharedPort(Clock::now());
        }
        const Clock::time_point now = Clock::now();
        Clock::duration wait =
            std::min<Clock::duration>(kLongestWait, timers_.earliest() == Clock::time_point::max()
                                                        ? Clock::duration(kLongestWait)
                                                        : timers_.earliest() - now);
        if (!sharedArmed_) {
            wait = std::max<Clock::duration>(Clock::duration::zero(),
                                             std::min<Clock::duration>(wait, rearmAt_ - now));
        }
        if (sharedReader_.hasPending()) {
            wait = Clock::duration::zero();
        }
        // What this turn's timers and the last turn's events queued: one sendmmsg.
        (void)shared_.flushSends();
        std::span<const epoll_event> ready;
        try {
            ready = epoll_.wait(wait);
        } catch (const std::exception& e) {
            Logger(LogLevel::ERROR) << "Servicing thread " << index_ << ": " << e.what();
            continue;
        }
        bool woken = false;
        for (const epoll_event& event : ready) {
            const auto kind = static_cast<Kind>(event.data.u64 & kKindMask);
            const auto slot = static_cast<uint32_t>(event.data.u64 >> kKindBits);
            const Clock::time_point at = Clock::now();
            switch (kind) {
                case kWaker:
                    woken = true;
                    break;
                case kShared:
                    serviceSharedPort(at);
                    break;
                case kSession:
                case kOwnSocket:
                    if (slot < slots_.size() && slots_[slot]) {
                        const std::shared_ptr<DeviceLink> device = slots_[slot];
                        guarded(*device, "servicing", [&] {
                            if (kind == kSession) {
                                device->onSessionReady(event.events, at);
                            } else {
                                device->onOwnSocketReady(at + kReceiveBudget);
                            }
                        });
                    }
                    break;
            }
        }
        if (sharedReader_.hasPending()) {
            (void)readSharedPort(Clock::now() + kReceiveBudget);
        }
        if (woken) {
            waker_.clear();
            runQueued();
        }
    }
    runQueued();  // what was posted before the end (its promises are kept)
    (void)shared_.flushSends();
}

}  // namespace bridge::plant
