// The logged form of a NATS server URL (or comma-separated list of URLs): any
// user-information part (user, user:password, token) is replaced by "***".
#pragma once

#include <string>
#include <string_view>

namespace bridge {

inline constexpr std::string_view kCredentialMask = "***";

std::string maskUrlCredentials(std::string_view urls);

}  // namespace bridge
