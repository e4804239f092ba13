// A request the target refused with a CIP status, with the status kept for callers that
// explain it in their own terms.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace eipScanner {

class CipError : public std::runtime_error {
public:
    CipError(const std::string& what, uint8_t generalStatus, std::vector<uint16_t> additionalStatus)
        : std::runtime_error(what),
          generalStatus_(generalStatus),
          additionalStatus_(std::move(additionalStatus)) {}

    [[nodiscard]] uint8_t generalStatus() const noexcept { return generalStatus_; }
    [[nodiscard]] const std::vector<uint16_t>& additionalStatus() const noexcept {
        return additionalStatus_;
    }
    // The Connection Manager's extended status: the first additional word of a general
    // status 0x01 (connection failure).
    [[nodiscard]] std::optional<uint16_t> extendedStatus() const noexcept {
        if (generalStatus_ != 0x01 || additionalStatus_.empty()) {
            return std::nullopt;
        }
        return additionalStatus_[0];
    }

private:
    uint8_t generalStatus_;
    std::vector<uint16_t> additionalStatus_;
};

}  // namespace eipScanner
