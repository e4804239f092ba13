#include "bridge/UrlMask.h"

namespace bridge {

// The NATS client does not read the URL by URL syntax: after the first "://" (or
// from the start when there is none) everything up to the LAST '@' of the whole
// string is the user information: "user:password" split at the first ':', or a
// token when there is no password. '/', '?', '#', ',' and further '@' inside it are
// part of the secret, and a comma-separated list is read as one URL. So the mask
// covers exactly that stretch. When the first "://" comes after the last '@', the
// client sends no credentials, but the text before the '@' still looks like them
// to a reader, and it is masked too.
std::string maskUrlCredentials(std::string_view url) {
    constexpr std::string_view kSchemeSeparator = "://";
    const size_t at = url.rfind('@');
    if (at == std::string_view::npos) {
        return std::string(url);
    }
    size_t start = url.find(kSchemeSeparator);
    start = (start != std::string_view::npos && start + kSchemeSeparator.size() <= at)
                ? start + kSchemeSeparator.size()
                : 0;
    std::string out;
    out.reserve(url.size());
    out.append(url.substr(0, start));
    out.append(kCredentialMask);
    out.append(url.substr(at));
    return out;
}

}  // namespace bridge
