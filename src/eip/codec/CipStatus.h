// One vocabulary for EtherNet/IP errors: encapsulation status, CIP general status and
// Connection Manager extended status, each with a readable name.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace eipScanner::codec {

// CIP general status codes (CIP Vol. 1, Appendix B-1).
inline constexpr uint8_t kGeneralStatusSuccess = 0x00;
inline constexpr uint8_t kGeneralStatusConnectionFailure = 0x01;

// Connection Manager extended status codes (CIP Vol. 1, Table 3-5.29) that carry an
// expected size in the next additional status word.
inline constexpr uint16_t kExtendedInvalidConnectionSize = 0x0109;
inline constexpr uint16_t kExtendedInvalidOtoTSize = 0x0127;
inline constexpr uint16_t kExtendedInvalidTtoOSize = 0x0128;

// Readable names; an unknown code gives an empty view.
std::string_view encapsulationStatusName(uint32_t status) noexcept;
std::string_view generalStatusName(uint8_t status) noexcept;
std::string_view extendedStatusName(uint16_t status) noexcept;

// "encapsulation status 0x0069 (unsupported encapsulation protocol revision)"
std::string describeEncapsulationStatus(uint32_t status);

// "<what>: general status 0x01, extended status 0x0100 (connection in use or duplicate
// Forward Open)", with further additional status words after it.
std::string describeCipError(std::string_view what, uint8_t generalStatus,
                             std::span<const uint16_t> additionalStatus);

}  // namespace eipScanner::codec
