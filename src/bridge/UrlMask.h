// The logged form of a NATS server URL: whatever the client would send as
// credentials (user, user:password or token) is replaced by "***".
#pragma once

#include <string>
#include <string_view>

namespace bridge {

inline constexpr std::string_view kCredentialMask = "***";

std::string maskUrlCredentials(std::string_view url);

}  // namespace bridge
