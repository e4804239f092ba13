#include "bridge/UrlMask.h"

#include <algorithm>

namespace bridge {
namespace {

constexpr std::string_view kSchemeSeparator = "://";

// Position just after "scheme://" when the element starting at `begin` has one
// (the separator must come before any character that ends a scheme), else begin.
size_t authorityStart(std::string_view s, size_t begin) {
    const size_t sep = s.find(kSchemeSeparator, begin);
    if (sep == std::string_view::npos) {
        return begin;
    }
    const size_t stop = s.find_first_of(",/?#@", begin);
    if (stop != std::string_view::npos && stop < sep) {
        return begin;
    }
    return sep + kSchemeSeparator.size();
}

}  // namespace

std::string maskUrlCredentials(std::string_view urls) {
    std::string out;
    out.reserve(urls.size());
    size_t pos = 0;
    while (pos <= urls.size()) {
        const size_t a = authorityStart(urls, pos);
        out.append(urls.substr(pos, a - pos));
        // The authority ends at the first path, query or fragment character; a
        // comma normally starts the next URL of the list.
        size_t pathStart = urls.find_first_of("/?#", a);
        if (pathStart == std::string_view::npos) {
            pathStart = urls.size();
        }
        size_t comma = urls.find(',', a);
        if (comma == std::string_view::npos) {
            comma = urls.size();
        }
        const size_t authorityEnd = std::min(comma, pathStart);
        size_t at = urls.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
        if (at != std::string_view::npos && (at < a || at >= authorityEnd)) {
            at = std::string_view::npos;
        }
        if (at == std::string_view::npos && comma < pathStart) {
            // A comma inside the credentials ("nats://u:p,q@host"): the user
            // information runs on to an '@' before the path, unless what follows the
            // comma is itself a URL with a scheme.
            const size_t later = urls.substr(0, pathStart).rfind('@');
            if (later != std::string_view::npos && later > comma) {
                const std::string_view between = urls.substr(comma, later - comma);
                if (between.find(kSchemeSeparator) == std::string_view::npos) {
                    at = later;
                    const size_t next = urls.find(',', later);
                    comma = next == std::string_view::npos ? urls.size() : next;
                }
            }
        }
        if (at != std::string_view::npos) {
            out.append(kCredentialMask);
            out.append(urls.substr(at, comma - at));
        } else {
            out.append(urls.substr(a, comma - a));
        }
        if (comma >= urls.size()) {
            break;
        }
        out.push_back(',');
        pos = comma + 1;
    }
    return out;
}

}  // namespace bridge
