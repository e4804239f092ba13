// The library's bounds on waiting for the network.
#pragma once

#include <chrono>

namespace eipScanner {

// Establishing the TCP connection of a session, over all addresses of the host.
inline constexpr std::chrono::milliseconds kConnectTimeout{3000};
// Waiting for the reply to one encapsulation request (RegisterSession, Forward Open,
// Forward Close).
inline constexpr std::chrono::milliseconds kReplyTimeout{3000};

}  // namespace eipScanner
