#include "SessionInfo.h"

#include <stdexcept>

namespace eipScanner {

SessionInfo::SessionInfo(const std::string& /*host*/, uint16_t /*port*/) {
    throw std::runtime_error("not implemented");
}

SessionInfo::~SessionInfo() = default;

}  // namespace eipScanner
