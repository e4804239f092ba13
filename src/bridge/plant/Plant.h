// bridge::plant::Plant: the engine a plant runs on. Many devices, each with the behaviour
// of a Morvalin bridge (its own Forward Open settings, subject, counters, reconnection and
// log lines with its name), on a small fixed number of servicing threads that never wait
// for the network or for NATS, with one NATS connection and one shared local UDP port for
// the whole plant. Devices are added, started, stopped and removed while it runs without
// touching the others.
#pragma once

#include <sys/types.h>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/plant/DeviceSettings.h"
#include "bridge/plant/MessageBus.h"

namespace bridge::plant {

class DeviceLink;
class Resolver;
class ServicingThread;

struct PlantSettings {
    // Servicing threads; 0: one per about 50,000 T->O packets a second and at least one
    // per 128 devices, of the devices added before open(), at most the machine's cores.
    unsigned threads = 0;
    // The local UDP port every device shares for its T->O data (a device may name its own).
    uint16_t port = 2222;
};

// How the close line names the losses of DeviceStats::lostBeforeOpen.
inline constexpr std::string_view kBeforeOpenText =
    "came before the Forward Open reply and could not be held";

// One device as the plant reports it: counters, state and when data last came.
struct DeviceStats {
    std::string name;
    DeviceState state = DeviceState::stopped;
    std::string subject;
    uint64_t received = 0;
    uint64_t published = 0;
    uint64_t pending = 0;
    uint64_t lost = 0;                                  // lostBy and lostBeforeOpen
    std::array<uint64_t, nats::kLossReasons> lostBy{};  // by nats::Loss
    // T->O packets that came before the Forward Open reply and could not be held.
    uint64_t lostBeforeOpen = 0;
    uint64_t reconnects = 0;
    uint64_t forwardOpens = 0;
    uint64_t startFailures = 0;
    // Seconds since the last T->O packet; negative before the first.
    double lastPacketAge = -1;
    // The last failed attempt's or ended connection's reason, and its age in seconds
    // (negative before the first).
    std::string lastError;
    double lastErrorAge = -1;
    unsigned thread = 0;
};

class Plant {
public:
    // T->O packets a second that one servicing thread is given by default, and devices:
    // each packet also costs an O->T send, and the slower the devices the fewer packets
    // share a wake-up (1,024 devices at 10 ms lost packets on 3 threads, none on 6).
    static constexpr double kPacketsPerThread = 50'000;
    static constexpr size_t kDevicesPerThread = 128;

    Plant(PlantSettings settings, std::unique_ptr<MessageBus> bus);
    // Closes a plant that is open (every device's Forward Close first).
    ~Plant();
    Plant(const Plant&) = delete;
    Plant& operator=(const Plant&) = delete;

    // NATS up, the shared port bound, the servicing threads started, the devices added so
    // far placed on them. False (the reason logged) when NATS or the port fails, or when
    // already open.
    bool open();
    // Stops every device (a Forward Close for each, all at once), ends the threads, closes
    // NATS. Nothing when not open.
    void close();
    [[nodiscard]] bool isOpen() const;
    [[nodiscard]] unsigned threadCount() const;
    // The shared port (the one the system picked, when the settings said 0).
    [[nodiscard]] uint16_t port() const;

    // A device, stopped. Throws std::invalid_argument for an empty or taken name, or a
    // subject the NATS side refuses (the reason in what()).
    void addDevice(const DeviceSettings& settings);
    // Starts devices by name, all at once, so one slow device delays no other. With
    // `wait`, waits for each one's first attempt: true when its connection opened (as
    // Morvalin::start); without, true where a start was begun (its state then tells).
    // Unknown names, a closed plant and a device that runs give false (logged).
    // `quiet`: the lines of this first attempt (and of a refusal before it) at DEBUG, for a
    // caller that retries failed starts and reports their reasons (lastError) itself.
    std::vector<bool> startDevices(const std::vector<std::string>& names, bool wait = true,
                                   bool quiet = false);
    bool startDevice(const std::string& name, bool wait = true, bool quiet = false) {
        return startDevices({name}, wait, quiet)[0];
    }
    // Stops devices by name (Forward Close, all at once) and waits. Unknown names are
    // logged and skipped.
    void stopDevices(const std::vector<std::string>& names);
    void stopDevice(const std::string& name) { stopDevices({name}); }
    // Stops the device if it runs, then forgets it. False for an unknown name.
    bool removeDevice(const std::string& name);

    // Every device, in the order they were added; cheap (atomic reads, no waiting).
    [[nodiscard]] std::vector<DeviceStats> stats() const;
    // Datagrams on the shared port for no connection of the plant.
    [[nodiscard]] uint64_t unmatchedDatagrams() const;

    // The default thread count for `devices` with `packetsPerSecond` between them.
    static unsigned defaultThreads(double packetsPerSecond, size_t devices) noexcept;

private:
    struct Entry {
        std::shared_ptr<DeviceLink> device;
        ServicingThread* thread = nullptr;
        uint64_t order = 0;
    };

    void place(Entry& entry);
    std::shared_ptr<DeviceLink> find(const std::string& name, ServicingThread** thread);

    const PlantSettings settings_;
    const pid_t ownerProcess_;
    mutable std::mutex mutex_;  // devices_, threads_, open_
    std::unique_ptr<MessageBus> bus_;
    std::unique_ptr<Resolver> resolver_;
    std::vector<std::unique_ptr<ServicingThread>> threads_;
    std::map<std::string, Entry> devices_;
    uint64_t nextOrder_ = 0;
    uint16_t port_;
    bool open_ = false;
};

}  // namespace bridge::plant
