// Thread-safe text for an errno value ("Address already in use").
#pragma once

#include <cstring>
#include <string>

namespace eipScanner::net {

inline std::string systemErrorText(int error) {
    char buffer[128];
    // The GNU strerror_r returns a pointer that may or may not be `buffer`.
    return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace eipScanner::net
