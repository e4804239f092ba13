// One device of a plant: what a Morvalin bridge's constructor takes, less the NATS URL
// (one NATS connection serves the whole plant), plus the name the plant knows it by.
#pragma once

#include <cstdint>
#include <string>

namespace bridge::plant {

struct DeviceSettings {
    std::string name;
    std::string plcAddress;
    std::string natsSubject;
    bool useBinaryFormat = true;
    uint8_t configAssembly = 4;
    uint8_t o2tAssembly = 2;
    uint8_t t2oAssembly = 1;
    uint16_t t2oSize = 0;
    uint32_t rpi = 2000;  // microseconds, both directions
    uint16_t port = 0;    // local UDP port for T->O data; 0: the plant's shared port
    uint8_t timeoutMultiplier = 5;
};

// What a plant reports about one device.
enum class DeviceState : uint8_t {
    stopped,       // added, or stopped, or its start failed
    starting,      // start() is opening its first connection
    running,       // the connection is open
    reconnecting,  // the connection ended; attempts at once, then every 3 s
    stopping,      // Forward Close in progress
    failed,        // stopped because its start failed (the last error says why)
};

const char* deviceStateName(DeviceState state) noexcept;

}  // namespace bridge::plant
