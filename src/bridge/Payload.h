// The two message formats a subscriber sees, one message per T->O packet.
//   binary: sequence (u16, little-endian) followed by the data bytes, N + 2 bytes
//   JSON:   {"timestamp":T,"sequence":S,"size":N,"data":"<2N lower-case hex digits>"}
// Each is built into a buffer the caller keeps from packet to packet, so that a message
// costs no allocation once the buffer has grown to the packet size.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

namespace bridge {

// Replaces the contents of `out` with the binary message.
void buildBinaryPayload(std::vector<uint8_t>& out, uint16_t sequence,
                        std::span<const uint8_t> data);

// Replaces the contents of `out` with the JSON text; `timestamp` is whole seconds since
// the Unix epoch.
void buildJsonPayload(std::string& out, std::time_t timestamp, uint16_t sequence,
                      std::span<const uint8_t> data);

// "EIP RX [n] seq=s size=N data=01 ab 00 " (every byte followed by one space).
std::string makeReceiveDebugText(uint64_t ordinal, uint16_t sequence,
                                 std::span<const uint8_t> data);

}  // namespace bridge
