// One servicing thread of a plant: it carries many devices for their whole life, waiting
// in one epoll on their sessions, on its member of the plant's shared UDP port (and on the
// ports devices have of their own), and on one timer heap for every device's O->T sends,
// T->O time-outs, session steps and retry waits. Other threads hand it work through a
// queue and a wake-up; nothing here ever waits for the network or for NATS.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bridge/plant/MessageBus.h"
#include "net/Epoll.h"
#include "net/TimerHeap.h"
#include "net/UdpSocket.h"

namespace bridge::plant {

class DeviceLink;
class Resolver;

class ServicingThread {
public:
    using Clock = std::chrono::steady_clock;
    // Reading a flood on the shared port goes back to the timers after this long, so that
    // the O->T schedule of the other devices is kept.
    static constexpr auto kReceiveBudget = std::chrono::microseconds(250);
    // A timer due this soon after a wake-up is served by it: O->T may go up to half an
    // interval early, so nearby sends of many devices share one wake-up.
    static constexpr auto kTolerance = std::chrono::microseconds(250);
    // While datagrams keep coming, the shared port is read at most once per this long:
    // they wait in its buffer meanwhile, and one wake-up serves many of them (a wake-up
    // per datagram costs more than reading them). T->O data waits this long at most.
    static constexpr auto kReadInterval = std::chrono::microseconds(250);

    // `shared` is this thread's member of the plant's shared port (steered to it by the
    // low byte of the T->O connection IDs it proposes when `steered`).
    ServicingThread(unsigned index, eipScanner::net::UdpSocket shared, bool steered,
                    MessageBus& bus, Resolver& resolver);
    ~ServicingThread();  // joins
    ServicingThread(const ServicingThread&) = delete;
    ServicingThread& operator=(const ServicingThread&) = delete;

    void startThread();
    // Ends the loop and joins it; devices must have been detached.
    void stopThread();

    // Runs `work` on this thread soon (any thread).
    void post(std::function<void()> work);
    // Blocks until `work` has run on this thread, and returns (any other thread).
    void call(const std::function<void()>& work);

    [[nodiscard]] unsigned index() const noexcept { return index_; }
    // Datagrams on the shared port that named no connection of this thread.
    [[nodiscard]] uint64_t unmatchedDatagrams() const noexcept { return unmatched_.load(); }
    // Devices on this thread and their configured T->O packets per second.
    [[nodiscard]] double load() const noexcept { return load_.load(); }
    void addLoad(double packetsPerSecond) noexcept;

    // ---- this thread's, for its devices ----
    void attach(const std::shared_ptr<DeviceLink>& device);
    void detach(DeviceLink& device);
    [[nodiscard]] const eipScanner::net::UdpSocket& sharedSocket() const noexcept {
        return shared_;
    }
    [[nodiscard]] uint16_t sharedPort() const noexcept { return shared_.localPort(); }
    // A T->O connection ID not in use on this thread, with its index in the low byte.
    uint32_t proposeConnectionId() noexcept;
    // Datagrams of `id` go to `device`; false when the ID cannot be told apart (in use, or,
    // with steering, another thread's mark in its low byte).
    bool claimConnectionId(uint32_t id, DeviceLink& device);
    void releaseConnectionId(uint32_t id) noexcept;
    void watchSession(int fd, uint32_t events, DeviceLink& device);
    void rewatchSession(int fd, uint32_t events, DeviceLink& device);
    void watchOwnSocket(int fd, DeviceLink& device);
    void unwatch(int fd) noexcept;
    // Looks the host name up on the resolver's thread; the answer comes back to
    // device.resolved() on this thread.
    void resolve(DeviceLink& device, const std::string& host, uint64_t attempt);
    MessageProducer& producer() noexcept { return producer_; }
    [[nodiscard]] StreamCounters counters(uint32_t stream) const { return bus_.counters(stream); }
    // Reads the shared port until `until` (at least one batch); true when datagrams
    // read are still waiting to be handed out.
    bool readSharedPort(Clock::time_point until);

private:
    void run();
    void runQueued();
    void reschedule(DeviceLink& device);
    void serviceTimers(Clock::time_point now);
    void guarded(DeviceLink& device, const char* what, const std::function<void()>& step);
    // Reads the shared port after a readiness (or when its interval is over) and decides
    // when it may wake the thread again.
    void serviceSharedPort(Clock::time_point now);

    const unsigned index_;
    eipScanner::net::UdpSocket shared_;
    const bool steered_;
    MessageBus& bus_;
    MessageProducer& producer_;
    Resolver& resolver_;

    eipScanner::net::Epoll epoll_;
    eipScanner::net::Waker waker_;
    eipScanner::net::TimerHeap timers_;
    eipScanner::net::DatagramReader sharedReader_;
    uint64_t sharedRead_ = 0;                         // datagrams read from the shared port, in all
    bool sharedArmed_ = true;                         // its readiness wakes the thread (one-shot)
    Clock::time_point rearmAt_;                       // when not armed: when it is read again
    std::vector<std::shared_ptr<DeviceLink>> slots_;  // by slot (= timer id); null when free
    std::vector<uint32_t> freeSlots_;
    std::unordered_map<uint32_t, DeviceLink*> byConnectionId_;
    uint32_t nextConnectionId_;
    std::vector<uint32_t> due_;

    std::mutex queueMutex_;
    std::vector<std::function<void()>> queue_;
    std::vector<std::function<void()>> running_;
    std::atomic<bool> quit_{false};
    std::atomic<uint64_t> unmatched_{0};
    std::atomic<double> load_{0};
    std::thread thread_;
};

}  // namespace bridge::plant
