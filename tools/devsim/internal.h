// Helpers and bounds shared by the parts of the simulated device.
#pragma once

#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "wire.h"

namespace devsim {

// Bounds on what a peer can make us hold.
inline constexpr size_t kMaxEncapData = 4096;          // larger requests are refused and closed
inline constexpr size_t kMaxOutput = 1 << 20;          // unsent reply bytes per session
inline constexpr size_t kMaxDelayed = 64;              // requests waiting for their delayed reply
inline constexpr size_t kMaxSessions = 128;            // further TCP connections are closed at once
inline constexpr size_t kMaxConnections = 4096;        // further Forward Opens get 0x0113
inline constexpr size_t kMaxControlLine = 4096;        // longest accepted control command
inline constexpr size_t kMaxControlOutput = 64 << 20;  // queued stdout lines
inline constexpr unsigned kCatchUpPerWake = 64;        // packets per connection per loop turn
inline constexpr uint64_t kMaxCommandCount = 1000000;  // n of malformed/spoof/burst
inline constexpr uint64_t kMaxBurstPending = 100000000;
inline constexpr uint64_t kMaxEarlyData = 100000;  // n of early-data
inline constexpr auto kMaxBacklog =
    std::chrono::milliseconds(20);  // beyond this, skip, don't catch up

std::string hex(uint32_t v, int width);
std::string hexBytes(wire::Bytes b);
std::string endpoint(const sockaddr_in& a);
std::string errnoText(int error);
std::runtime_error systemError(const std::string& what);
// Parses a decimal or 0x-prefixed number within [0, max].
std::optional<uint64_t> parseNumber(const std::string& text, uint64_t max);

}  // namespace devsim
