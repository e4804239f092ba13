// The outcome of every decoder: decoded, not enough bytes yet, or malformed.
#pragma once

namespace eipScanner::codec {

enum class DecodeStatus {
    ok,          // the value was decoded; outputs are valid
    incomplete,  // the bytes end before the value does: wait for more (or, for a whole
                 // datagram or reply, treat it as truncated)
    malformed,   // the bytes can never form a valid value
};

struct DecodeResult {
    DecodeStatus status = DecodeStatus::ok;
    const char* reason = "";  // plain words, static storage; empty when ok

    [[nodiscard]] bool ok() const noexcept { return status == DecodeStatus::ok; }
    static constexpr DecodeResult success() noexcept { return {}; }
    static constexpr DecodeResult incomplete(const char* why) noexcept {
        return {DecodeStatus::incomplete, why};
    }
    static constexpr DecodeResult malformed(const char* why) noexcept {
        return {DecodeStatus::malformed, why};
    }
};

}  // namespace eipScanner::codec
