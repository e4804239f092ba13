// The two message formats a subscriber sees, one message per T->O packet.
//   binary: sequence (u16, little-endian) followed by the data bytes, N + 2 bytes
//   JSON:   {"timestamp":T,"sequence":S,"size":N,"data":"<2N lower-case hex digits>"}
// Each is written straight into the room the caller gives (the NATS side's hand-off), or
// built into a buffer the caller keeps from packet to packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

namespace bridge {

// The size of the binary message for N data bytes.
constexpr size_t binaryPayloadSize(size_t dataBytes) noexcept {
    return dataBytes + 2;
}
// The size of the JSON message for N data bytes at this timestamp, with the longest
// sequence number (5 digits): an upper bound for any sequence.
size_t jsonPayloadBound(std::time_t timestamp, size_t dataBytes) noexcept;

// Write the message into `out` (at least binaryPayloadSize / jsonPayloadBound bytes) and
// return its length.
size_t writeBinaryPayload(std::span<uint8_t> out, uint16_t sequence,
                          std::span<const uint8_t> data) noexcept;
size_t writeJsonPayload(std::span<uint8_t> out, std::time_t timestamp, uint16_t sequence,
                        std::span<const uint8_t> data) noexcept;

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
