// Assembly instances of the field devices we know (configuration, O->T, T->O).
#pragma once

#include <cstdint>

namespace bridge::devices {

struct TR62K {
    static constexpr uint8_t CONFIG_ASSEMBLY = 4;
    static constexpr uint8_t O2T_ASSEMBLY = 2;
    static constexpr uint8_t T2O_ASSEMBLY = 1;
};

// HBK ClipX.
struct ClipX {
    static constexpr uint8_t CONFIG_ASSEMBLY = 1;
    static constexpr uint8_t O2T_ASSEMBLY = 101;
    static constexpr uint8_t T2O_ASSEMBLY = 100;
};

}  // namespace bridge::devices
