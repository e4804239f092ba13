// Message IDs for the stream's de-duplication ("Nats-Msg-Id").
//
// An ID is a 64-bit epoch drawn at random (getrandom) when a stream starts, and a
// 32-bit counter of that stream's messages: "<16 hex digits>-<hex counter>", at most
// 25 characters. Unique across devices, gateways and restarts without any
// coordination: two epochs drawn anywhere collide with a chance of n^2 / 2^65 (for a
// million stream starts within one duplicate window, about 3e-8), and no clock is
// involved, so a clock set back cannot repeat an ID. Stable across re-sends: the ID is
// fixed when the message enters the backlog and travels with it into the spool and
// back, so a re-send or a restart sends the same ID and the stream stores it once. A
// counter that wraps (4.3e9 messages, 49 days at 1 kHz) draws a new epoch. (A 16-bit
// EtherNet/IP sequence count would wrap in about a minute at 1 kHz.)
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "bridge/delivery/Backlog.h"

namespace bridge::delivery {

constexpr size_t kMessageIdMax = 16 + 1 + 8;

// A fresh epoch: 64 random bits from the kernel (never 0).
uint64_t drawEpoch();

// Writes the ID into `out` (at least kMessageIdMax + 1 bytes, NUL-terminated); returns
// its length.
size_t formatMessageId(MessageKey key, char* out) noexcept;

std::optional<MessageKey> parseMessageId(std::string_view text) noexcept;

}  // namespace bridge::delivery
