// Forward Open and Forward Close as requests and replies, apart from how they travel: what
// goes into the SendRRData data, and what a reply's bytes settle. The blocking
// ConnectionManager and an originator that drives its sessions from a readiness loop
// build and read them with the same functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ConnectionParameters.h"
#include "ImplicitConnection.h"
#include "codec/ForwardOpen.h"

namespace eipScanner {

// The request a record makes (every check of makeForwardOpenRequest, before any I/O), with
// a fresh connection serial number and T->O connection ID where the record names none;
// `large`: a Large Forward Open (0x5B, 32-bit parameters in the record).
// Throws std::invalid_argument for a record that makes no valid request.
codec::ForwardOpenRequest prepareForwardOpen(const ConnectionParameters& parameters,
                                             bool large = false);

// The SendRRData data of a Forward Open: the request, and the T->O socket address item that
// names the local UDP port for T->O data.
std::vector<uint8_t> encodeForwardOpenData(const codec::ForwardOpenRequest& request,
                                           uint16_t t2oPort);

// What a Forward Open's SendRRData reply data settle for `request`, sent to the device at
// `deviceAddress` (IPv4, host byte order). Throws CipError for a refusal (the status names
// in what()), std::runtime_error for a malformed reply or one that names another
// connection or an interval of 0.
ConnectionSettings settleForwardOpen(const codec::ForwardOpenRequest& request,
                                     const ConnectionParameters& parameters,
                                     std::span<const uint8_t> replyData, uint32_t deviceAddress);

// The SendRRData data of the Forward Close for a connection opened with `opened`.
std::vector<uint8_t> encodeForwardCloseData(const codec::ForwardOpenRequest& opened);

// Checks a Forward Close's SendRRData reply data; throws CipError for a refusal,
// std::runtime_error for a malformed reply.
void checkForwardCloseReply(std::span<const uint8_t> replyData);

}  // namespace eipScanner
