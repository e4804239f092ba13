#include "codec/CipStatus.h"

#include <cstdio>

namespace eipScanner::codec {

namespace {

std::string hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

}  // namespace

std::string_view encapsulationStatusName(uint32_t status) noexcept {
    // EtherNet/IP Vol. 2, Table 2-3.3.
    switch (status) {
        case 0x0000:
            return "success";
        case 0x0001:
            return "invalid or unsupported encapsulation command";
        case 0x0002:
            return "insufficient memory in the target";
        case 0x0003:
            return "poorly formed or incorrect data";
        case 0x0064:
            return "invalid session handle";
        case 0x0065:
            return "invalid length";
        case 0x0069:
            return "unsupported encapsulation protocol revision";
        default:
            return {};
    }
}

std::string_view generalStatusName(uint8_t status) noexcept {
    // CIP Vol. 1, Appendix B-1.
    switch (status) {
        case 0x00:
            return "success";
        case 0x01:
            return "connection failure";
        case 0x02:
            return "resource unavailable";
        case 0x03:
            return "invalid parameter value";
        case 0x04:
            return "path segment error";
        case 0x05:
            return "path destination unknown";
        case 0x06:
            return "partial transfer";
        case 0x07:
            return "connection lost";
        case 0x08:
            return "service not supported";
        case 0x09:
            return "invalid attribute value";
        case 0x0A:
            return "attribute list error";
        case 0x0B:
            return "already in requested mode or state";
        case 0x0C:
            return "object state conflict";
        case 0x0D:
            return "object already exists";
        case 0x0E:
            return "attribute not settable";
        case 0x0F:
            return "privilege violation";
        case 0x10:
            return "device state conflict";
        case 0x11:
            return "reply data too large";
        case 0x12:
            return "fragmentation of a primitive value";
        case 0x13:
            return "not enough data";
        case 0x14:
            return "attribute not supported";
        case 0x15:
            return "too much data";
        case 0x16:
            return "object does not exist";
        case 0x17:
            return "service fragmentation sequence not in progress";
        case 0x18:
            return "no stored attribute data";
        case 0x19:
            return "store operation failure";
        case 0x1A:
            return "routing failure, request packet too large";
        case 0x1B:
            return "routing failure, response packet too large";
        case 0x1C:
            return "missing attribute list entry data";
        case 0x1D:
            return "invalid attribute value list";
        case 0x1E:
            return "embedded service error";
        case 0x1F:
            return "vendor specific error";
        case 0x20:
            return "invalid parameter";
        case 0x21:
            return "write-once value or medium already written";
        case 0x22:
            return "invalid reply received";
        case 0x25:
            return "key failure in path";
        case 0x26:
            return "path size invalid";
        case 0x27:
            return "unexpected attribute in list";
        case 0x28:
            return "invalid member ID";
        case 0x29:
            return "member not settable";
        default:
            return {};
    }
}

std::string_view extendedStatusName(uint16_t status) noexcept {
    // Connection Manager service errors, CIP Vol. 1, Table 3-5.29.
    switch (status) {
        case 0x0100:
            return "connection in use or duplicate Forward Open";
        case 0x0103:
            return "transport class/trigger not supported";
        case 0x0106:
            return "ownership conflict";
        case 0x0107:
            return "connection not found";
        case 0x0108:
            return "invalid network connection parameter";
        case 0x0109:
            return "invalid connection size";
        case 0x0110:
            return "target for connection not configured";
        case 0x0111:
            return "RPI not supported";
        case 0x0113:
            return "out of connections";
        case 0x0114:
            return "vendor ID or product code mismatch";
        case 0x0115:
            return "device type mismatch";
        case 0x0116:
            return "revision mismatch";
        case 0x0117:
            return "invalid produced or consumed application path";
        case 0x0118:
            return "invalid or inconsistent configuration application path";
        case 0x0119:
            return "non-listen only connection not opened";
        case 0x011A:
            return "target object out of connections";
        case 0x011B:
            return "RPI is smaller than the production inhibit time";
        case 0x0126:
            return "invalid configuration size";
        case 0x0127:
            return "invalid O\u2192T size; the device may expect O\u2192T packets without the "
                   "run/idle header (heartbeat)";
        case 0x0128:
            return "invalid T\u2192O size";
        case 0x0203:
            return "connection timed out";
        case 0x0204:
            return "unconnected request timed out";
        case 0x0205:
            return "parameter error in unconnected request";
        case 0x0206:
            return "message too large for unconnected send";
        case 0x0301:
            return "no buffer memory available";
        case 0x0302:
            return "network bandwidth not available";
        case 0x0303:
            return "no consumed connection ID filter available";
        case 0x0311:
            return "port not available";
        case 0x0312:
            return "link address not valid";
        case 0x0315:
            return "invalid segment in connection path";
        case 0x0316:
            return "error in Forward Close connection path";
        default:
            return {};
    }
}

std::string describeEncapsulationStatus(uint32_t status) {
    std::string text = "encapsulation status " + hex(status, 4);
    const std::string_view name = encapsulationStatusName(status);
    if (!name.empty()) {
        text.append(" (").append(name).append(")");
    }
    return text;
}

std::string describeCipError(std::string_view what, uint8_t generalStatus,
                             std::span<const uint16_t> additionalStatus) {
    std::string text(what);
    text.append(": general status ").append(hex(generalStatus, 2));
    size_t next = 0;
    if (generalStatus == kGeneralStatusConnectionFailure && !additionalStatus.empty()) {
        // The first word is the Connection Manager's extended status.
        const uint16_t extended = additionalStatus[0];
        text.append(", extended status ").append(hex(extended, 4));
        const std::string_view name = extendedStatusName(extended);
        if (!name.empty()) {
            text.append(" (").append(name).append(")");
        }
        next = 1;
        const bool sizeError = extended == kExtendedInvalidConnectionSize ||
                               extended == kExtendedInvalidOtoTSize ||
                               extended == kExtendedInvalidTtoOSize;
        if (sizeError && additionalStatus.size() > 1) {
            text.append(", additional status ")
                .append(hex(additionalStatus[1], 4))
                .append(" (expected size ")
                .append(std::to_string(additionalStatus[1]))
                .append(")");
            next = 2;
        }
    } else {
        const std::string_view name = generalStatusName(generalStatus);
        if (!name.empty()) {
            text.append(" (").append(name).append(")");
        }
    }
    for (; next < additionalStatus.size(); ++next) {
        text.append(", additional status ").append(hex(additionalStatus[next], 4));
    }
    return text;
}

}  // namespace eipScanner::codec
