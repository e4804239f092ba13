// What a user of the bridge should change when the device refuses the Forward Open, in
// the bridge's own terms (its constructor arguments), not only the protocol's status.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace bridge {

// The bridge's arguments that a refusal can be about.
struct ConnectionChoice {
    uint8_t configAssembly = 0;
    uint8_t o2tAssembly = 0;
    uint8_t t2oAssembly = 0;
    uint16_t t2oSize = 0;
    uint32_t rpi = 0;
    bool large = false;  // sent as a Large Forward Open (t2oSize above 509)
};

// One sentence for a Forward Open refused with `generalStatus` and `additionalStatus`
// (the extended status first, then, for size errors, the size the device expects on the
// wire), or "" when there is nothing to add to the status names. A Large Forward Open
// refused as an unknown service (general status 0x08) comes from a device without one.
std::string refusalAdvice(uint8_t generalStatus, std::span<const uint16_t> additionalStatus,
                          const ConnectionChoice& choice);

}  // namespace bridge
