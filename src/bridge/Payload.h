// The two message formats a subscriber sees, one message per T->O packet.
//   binary: sequence (u16, little-endian) followed by the data bytes, N + 2 bytes
//   JSON:   {"timestamp":T,"sequence":S,"size":N,"data":"<2N lower-case hex digits>"}
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

namespace bridge {

std::vector<uint8_t> makeBinaryPayload(uint16_t sequence, std::span<const uint8_t> data);

// `timestamp` is whole seconds since the Unix epoch.
std::string makeJsonPayload(std::time_t timestamp, uint16_t sequence,
                            std::span<const uint8_t> data);

// "EIP RX [n] seq=s size=N data=01 ab 00 " (every byte followed by one space).
std::string makeReceiveDebugText(uint64_t ordinal, uint16_t sequence,
                                 std::span<const uint8_t> data);

}  // namespace bridge
