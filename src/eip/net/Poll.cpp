#include <cerrno>

#include "net/Deadline.h"

namespace eipScanner::net {

int pollFor(pollfd* fds, nfds_t count, Clock::duration timeout) noexcept {
    const timespec ts = toTimespec(timeout);
    const int ready = ::ppoll(fds, count, &ts, nullptr);
    if (ready < 0 && errno == EINTR) {
        return 0;
    }
    return ready;
}

}  // namespace eipScanner::net
