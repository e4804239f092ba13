// The plant engine's device side against the simulated device: many devices on one
// thread and on several, several devices on one address over the shared port, devices
// started, stopped and removed while the others run, refusing, silent, slow and flapping
// devices beside healthy ones, and a Forward Close for every device at close. The NATS
// side here is a recording stand-in (its own tests meet a real server).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Device.h"
#include "Eventually.h"
#include "LogCapture.h"
#include "bridge/plant/Plant.h"
#include "utils/Logger.h"

namespace {

using namespace std::chrono_literals;
using bridge::plant::DeviceSettings;
using bridge::plant::DeviceState;
using bridge::plant::DeviceStats;
using bridge::plant::MessageBus;
using bridge::plant::MessageProducer;
using bridge::plant::Plant;
using bridge::plant::PlantSettings;
using bridge::plant::StreamCounters;
using eipScanner::utils::LogLevel;
using testsupport::Clock;
using testsupport::Device;
using testsupport::LogCapture;

constexpr uint16_t kSize = 4;
constexpr uint32_t kRpiUs = 5000;

// Keeps every message handed off, per stream; counts them published at once.
class RecordingBus : public MessageBus {
public:
    struct Producer : MessageProducer {
        RecordingBus* bus = nullptr;
        void handOff(uint32_t stream, uint32_t,
                     std::span<const uint8_t> message) noexcept override {
            const std::lock_guard<std::mutex> lock(bus->mutex_);
            bus->messages_[stream].emplace_back(message.begin(), message.end());
        }
    };

    bool open(unsigned threads) override {
        producers_.resize(threads);
        for (auto& p : producers_) {
            p.bus = this;
        }
        return true;
    }
    void close() override {}
    uint32_t addStream(const bridge::plant::StreamSettings&) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        return nextStream_++;
    }
    void removeStream(uint32_t) override {}
    StreamCounters counters(uint32_t stream) const override {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = messages_.find(stream);
        StreamCounters c;
        c.published = found == messages_.end() ? 0 : found->second.size();
        return c;
    }
    MessageProducer& producer(unsigned thread) override { return producers_.at(thread); }
    size_t maxMessage() const override { return 0; }

    // The 16-bit sequence numbers of a stream's binary messages, in order.
    std::vector<uint16_t> sequences(uint32_t stream) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::vector<uint16_t> out;
        const auto found = messages_.find(stream);
        if (found != messages_.end()) {
            for (const auto& m : found->second) {
                out.push_back(static_cast<uint16_t>(m[0] | (m[1] << 8)));
            }
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::map<uint32_t, std::vector<std::vector<uint8_t>>> messages_;
    std::vector<Producer> producers_;
    uint32_t nextStream_ = 0;
};

DeviceSettings deviceOn(const std::string& name, const std::string& address,
                        uint32_t rpi = kRpiUs) {
    DeviceSettings s;
    s.name = name;
    s.plcAddress = address;
    s.natsSubject = "plant." + name;
    s.t2oSize = kSize;
    s.rpi = rpi;
    return s;
}

PlantSettings onAFreePort(unsigned threads) {
    PlantSettings s;
    s.threads = threads;
    s.port = testsupport::freeUdpPort();
    return s;
}

const DeviceStats& statsOf(const std::vector<DeviceStats>& all, const std::string& name) {
    return *std::find_if(all.begin(), all.end(), [&](const auto& s) { return s.name == name; });
}

bool eventually(const std::function<bool()>& condition, Clock::duration bound = 5s) {
    return testsupport::eventually(condition, bound, 5ms);
}

// Every message of a stream follows the one before it (the device counts from 1).
::testing::AssertionResult inOrderWithoutGaps(const std::vector<uint16_t>& sequences) {
    if (sequences.empty()) {
        return ::testing::AssertionFailure() << "no messages";
    }
    for (size_t i = 1; i < sequences.size(); ++i) {
        if (static_cast<uint16_t>(sequences[i - 1] + 1) != sequences[i]) {
            return ::testing::AssertionFailure()
                   << "message " << i << ": " << sequences[i] << " after " << sequences[i - 1];
        }
    }
    return ::testing::AssertionSuccess();
}

struct Rig {
    explicit Rig(unsigned threads, size_t devices, size_t perAddress)
        : bus(new RecordingBus), plant(onAFreePort(threads), std::unique_ptr<MessageBus>(bus)) {
        for (size_t i = 0; i < devices; ++i) {
            if (i % perAddress == 0) {
                sims.push_back(std::make_unique<Device>(
                    std::vector<std::string>{"--t2o-size", std::to_string(kSize)},
                    testsupport::ownLoopbackAddress(std::to_string(i))));
            }
            names.push_back("d" + std::to_string(i));
            plant.addDevice(deviceOn(names.back(), sims.back()->address()));
            simOf.push_back(sims.back().get());
        }
    }
    RecordingBus* bus;  // the plant's
    Plant plant;
    std::vector<std::unique_ptr<Device>> sims;
    std::vector<std::string> names;
    std::vector<Device*> simOf;
};

TEST(Plant, ManyDevicesOnOneThreadShareOnePortAndAllDeliverInOrder) {
    Rig rig(1, 24, 6);  // 6 connections per simulated device: one address each
    ASSERT_TRUE(rig.plant.open());
    EXPECT_EQ(rig.plant.threadCount(), 1U);
    const std::vector<bool> started = rig.plant.startDevices(rig.names);
    EXPECT_EQ(started, std::vector<bool>(rig.names.size(), true));
    std::this_thread::sleep_for(400ms);
    const auto stats = rig.plant.stats();
    ASSERT_EQ(stats.size(), rig.names.size());
    for (size_t i = 0; i < rig.names.size(); ++i) {
        EXPECT_EQ(stats[i].name, rig.names[i]);
        EXPECT_EQ(stats[i].state, DeviceState::running);
        EXPECT_GT(stats[i].received, 40U) << rig.names[i];
        EXPECT_TRUE(inOrderWithoutGaps(rig.bus->sequences(static_cast<uint32_t>(i))))
            << rig.names[i];
        EXPECT_LT(stats[i].lastPacketAge, 0.5);
    }
    EXPECT_EQ(rig.plant.unmatchedDatagrams(), 0U);
    rig.plant.close();
    for (const auto& sim : rig.sims) {
        EXPECT_EQ(sim->stat("forward_opens"), 6U);
        EXPECT_EQ(sim->stat("forward_closes"), 6U);  // every device closed its connection
        EXPECT_EQ(sim->stat("o2t_timeouts"), 0U);
        EXPECT_EQ(sim->stat("connections"), 0U);
    }
}

TEST(Plant, SeveralThreadsEachGetTheirDevicesDatagramsOnTheSharedPort) {
    Rig rig(3, 9, 3);
    ASSERT_TRUE(rig.plant.open());
    EXPECT_EQ(rig.plant.threadCount(), 3U);
    EXPECT_EQ(rig.plant.startDevices(rig.names), std::vector<bool>(9, true));
    std::this_thread::sleep_for(400ms);
    std::vector<unsigned> perThread(3, 0);
    for (const auto& s : rig.plant.stats()) {
        EXPECT_GT(s.received, 40U) << s.name;
        ++perThread.at(s.thread);
    }
    EXPECT_EQ(perThread, (std::vector<unsigned>{3, 3, 3}));
    // Steered by the connection ID: no thread was handed another thread's datagram.
    EXPECT_EQ(rig.plant.unmatchedDatagrams(), 0U);
    rig.plant.close();
    for (const auto& sim : rig.sims) {
        EXPECT_EQ(sim->stat("forward_closes"), 3U);
        EXPECT_EQ(sim->stat("o2t_timeouts"), 0U);
    }
}

TEST(Plant, DevicesStartStopAndGoWhileTheOthersRunUntouched) {
    Rig rig(1, 4, 1);  // one simulated device each: its stats are that device's alone
    LogCapture log(LogLevel::INFO);
    ASSERT_TRUE(rig.plant.open());
    ASSERT_EQ(rig.plant.startDevices({"d0", "d1", "d2"}), (std::vector<bool>{true, true, true}));
    std::this_thread::sleep_for(100ms);

    rig.plant.stopDevice("d1");
    EXPECT_TRUE(rig.plant.removeDevice("d2"));
    EXPECT_TRUE(rig.plant.startDevice("d3"));
    DeviceSettings late = deviceOn("late", rig.sims[1]->address());
    rig.plant.addDevice(late);
    EXPECT_TRUE(rig.plant.startDevice("late"));
    EXPECT_TRUE(rig.plant.startDevice("d1"));
    EXPECT_FALSE(rig.plant.startDevice("d1"));  // already running
    EXPECT_FALSE(rig.plant.startDevice("nobody"));
    const uint64_t before = statsOf(rig.plant.stats(), "d0").received;
    std::this_thread::sleep_for(200ms);

    const auto stats = rig.plant.stats();
    EXPECT_EQ(stats.size(), 4U);  // d2 is gone
    EXPECT_GT(statsOf(stats, "d0").received, before + 20);
    // d0's device saw one Forward Open and nothing else: the others came and went beside it.
    EXPECT_EQ(rig.sims[0]->stat("forward_opens"), 1U);
    EXPECT_EQ(rig.sims[0]->stat("forward_closes"), 0U);
    EXPECT_EQ(rig.sims[1]->stat("forward_opens"), 3U);   // d1, late, d1 again
    EXPECT_EQ(rig.sims[1]->stat("forward_closes"), 1U);  // d1's stop
    EXPECT_EQ(rig.sims[2]->stat("forward_closes"), 1U);  // d2's removal
    EXPECT_EQ(rig.sims[2]->stat("connections"), 0U);
    const auto d1 = log.of("d1");
    EXPECT_NE(std::find(d1.begin(), d1.end(), "Forward Close sent"), d1.end());
    EXPECT_NE(std::find(d1.begin(), d1.end(), "Bridge is already running"), d1.end());
    rig.plant.close();
    EXPECT_EQ(rig.sims[0]->stat("forward_closes"), 1U);
}

TEST(Plant, RefusingSlowSilentAndFlappingDevicesNeverDelayTheHealthyOnes) {
    const std::vector<std::string> sized{"--t2o-size", std::to_string(kSize)};
    Device healthyA(sized, testsupport::ownLoopbackAddress("a"));
    Device healthyB(sized, testsupport::ownLoopbackAddress("b"));
    Device refusing({"--t2o-size", std::to_string(kSize), "--refuse", "0x0113"},
                    testsupport::ownLoopbackAddress("r"));
    Device slow(sized, testsupport::ownLoopbackAddress("s"));
    Device silent(sized, testsupport::ownLoopbackAddress("q"));
    Device flapping(sized, testsupport::ownLoopbackAddress("f"));
    auto* bus = new RecordingBus;
    // Short time-outs: RPI 5 ms with multiplier 2 gives 80 ms, so a healthy device whose
    // O->T heartbeats were held up by a neighbour's blocking step (a connect or a reply
    // waited for: seconds) would time out, while a busy machine's late wake-ups do not.
    Plant plant(onAFreePort(1), std::unique_ptr<MessageBus>(bus));
    auto add = [&](const std::string& name, const Device& sim, uint8_t multiplier) {
        DeviceSettings s = deviceOn(name, sim.address());
        s.timeoutMultiplier = multiplier;
        plant.addDevice(s);
    };
    add("a", healthyA, 2);
    add("b", healthyB, 2);
    add("refusing", refusing, 2);
    add("slow", slow, 2);
    add("silent", silent, 2);
    add("flapping", flapping, 2);
    const std::string unreachable = testsupport::ownLoopbackAddress("nobody");  // nothing there
    plant.addDevice(deviceOn("unreachable", unreachable));
    LogCapture log(LogLevel::INFO);
    ASSERT_TRUE(plant.open());
    ASSERT_EQ(plant.startDevices({"a", "b", "flapping"}), (std::vector<bool>{true, true, true}));
    slow.command("delay 800");
    silent.command("pause");

    const auto begin = Clock::now();
    // All at once: the refusals, the silent device's open and the slow device's 0.8 s
    // replies run beside the healthy devices' servicing.
    const std::vector<bool> started =
        plant.startDevices({"refusing", "slow", "silent", "unreachable"});
    EXPECT_EQ(started, (std::vector<bool>{false, true, true, false}));
    // The slow one alone sets the pace: two replies 0.8 s late each.
    EXPECT_LT(Clock::now() - begin, 2500ms);
    for (int i = 0; i < 3; ++i) {
        flapping.command("pause");  // longer than its time-out
        std::this_thread::sleep_for(150ms);
        flapping.command("resume");
        std::this_thread::sleep_for(60ms);
    }
    const auto stats = plant.stats();
    for (Device* sim : {&healthyA, &healthyB}) {
        EXPECT_EQ(sim->stat("o2t_timeouts"), 0U);
        EXPECT_EQ(sim->stat("forward_opens"), 1U);
        // Well inside the 80 ms the device allows.
        EXPECT_LT(sim->stat("o2t_max_gap_us"), 50'000U);
    }
    EXPECT_EQ(statsOf(stats, "a").reconnects, 0U);
    // Their starts failed: stopped, with the reason and a count of failed starts.
    for (const char* name : {"refusing", "unreachable"}) {
        EXPECT_EQ(statsOf(stats, name).state, DeviceState::failed) << name;
        EXPECT_EQ(statsOf(stats, name).startFailures, 1U) << name;
        EXPECT_FALSE(statsOf(stats, name).lastError.empty()) << name;
        EXPECT_GE(statsOf(stats, name).lastErrorAge, 0) << name;
    }
    EXPECT_EQ(statsOf(stats, "refusing").forwardOpens, 1U);
    EXPECT_EQ(statsOf(stats, "unreachable").forwardOpens, 0U);
    EXPECT_EQ(statsOf(stats, "a").forwardOpens, 1U);
    // Its connections end soon after they open: at most one Forward Open per 3 s.
    EXPECT_LE(flapping.stat("forward_opens"), 2U);
    EXPECT_EQ(statsOf(stats, "flapping").state, DeviceState::reconnecting);

    const auto refusal = log.of("refusing");
    ASSERT_GE(refusal.size(), 3U);
    EXPECT_NE(std::find_if(refusal.begin(), refusal.end(),
                           [](const std::string& l) {
                               return l.rfind(
                                          "Exception initializing EIP: Forward Open refused: "
                                          "general status 0x01, extended status 0x0113",
                                          0) == 0;
                           }),
              refusal.end());
    EXPECT_EQ(refusal.back(), "Failed to initialize EIP");
    const auto nobody = log.of("unreachable");
    EXPECT_NE(std::find(nobody.begin(), nobody.end(),
                        "Exception initializing EIP: cannot connect to " + unreachable +
                            ":44818: connection refused"),
              nobody.end());
    plant.close();
    EXPECT_EQ(healthyA.stat("forward_closes"), 1U);
    // The heartbeat went on while the slow device took 0.8 s to answer the Forward Close.
    EXPECT_EQ(slow.stat("forward_closes"), 1U);
    EXPECT_EQ(slow.stat("o2t_timeouts"), 0U);
}

TEST(Plant, ADeviceThatAcceptsAndSendsNothingGetsOneForwardOpenEveryThreeSeconds) {
    Device silent({"--t2o-size", std::to_string(kSize)}, testsupport::ownLoopbackAddress());
    silent.command("pause");
    Plant plant(onAFreePort(1), std::make_unique<RecordingBus>());
    DeviceSettings s = deviceOn("quiet", silent.address());
    s.timeoutMultiplier = 0;  // 20 ms
    plant.addDevice(s);
    LogCapture log(LogLevel::INFO);
    ASSERT_TRUE(plant.open());
    ASSERT_TRUE(plant.startDevice("quiet"));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(silent.stat("forward_opens"), 1U);  // waiting 3 s, not reopening every 20 ms
    EXPECT_EQ(plant.stats()[0].state, DeviceState::reconnecting);
    const auto lines = log.of("quiet");
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "EIP connection lost, attempting reconnection..."),
        lines.end());
    plant.close();
}

TEST(Plant, ADeviceOnAPortOfItsOwn) {
    Device sim({"--t2o-size", std::to_string(kSize)}, testsupport::ownLoopbackAddress());
    auto* bus = new RecordingBus;
    Plant plant(onAFreePort(2), std::unique_ptr<MessageBus>(bus));
    DeviceSettings s = deviceOn("own", sim.address());
    s.port = testsupport::freeUdpPort();
    plant.addDevice(s);
    ASSERT_TRUE(plant.open());
    ASSERT_TRUE(plant.startDevice("own"));
    EXPECT_TRUE(eventually([&] { return plant.stats()[0].received > 20; }));
    EXPECT_TRUE(inOrderWithoutGaps(bus->sequences(0)));
    EXPECT_NE(sim.waitEvent("forward-open")
                  .value_or("")
                  .find(" t2o_port=" + std::to_string(s.port) + " "),
              std::string::npos);
    plant.close();
    EXPECT_EQ(sim.stat("forward_closes"), 1U);
}

}  // namespace
