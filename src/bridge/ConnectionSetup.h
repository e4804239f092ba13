// What a device's arguments make of its Class 1 connection: the Forward Open record, the
// check of t2o_size before anything is sent, and the line for a refusal in the user's own
// terms. One definition for a Morvalin bridge and for every device of a plant engine.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "ConnectionParameters.h"
#include "bridge/RefusalAdvice.h"

namespace bridge {

// The arguments of one device's connection (a bridge's constructor arguments).
struct ConnectionArguments {
    ConnectionChoice choice;  // assembly instances, t2o_size, rpi
    uint8_t timeoutMultiplier = 0;
    uint16_t localPort = 0;  // where T->O data is to arrive
};

// The EtherNet/IP encapsulation port (Vol. 2, 2-2.1).
inline constexpr uint16_t kEncapsulationPort = 44818;

// Throws std::invalid_argument for a t2o_size that no Forward Open carries in one
// unfragmented datagram, before any I/O.
void checkT2oSize(uint16_t t2oSize);
// Above 509 data bytes the standard Forward Open's 9-bit size field is too small: the
// Large Forward Open (0x5B) carries the size.
bool largeForwardOpen(uint16_t t2oSize) noexcept;

// The Forward Open record: point-to-point, scheduled, Class 1 cyclic, O->T a heartbeat with
// the run/idle header, T->O t2o_size data bytes, both at the RPI, to the assembly instances
// (with 32-bit network connection parameters for a Large Forward Open).
eipScanner::ConnectionParameters connectionParameters(const ConnectionArguments& arguments);

// The text after "Exception initializing EIP: " for an exception of a failed open: for a
// refusal (eipScanner::CipError) its status, then " - " and what to change, if anything.
std::string openFailureText(const std::exception& error, const ConnectionChoice& choice);

}  // namespace bridge
