#include "net/Fd.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace eipScanner::net {
namespace {

// Every socket an Fd holds, so that a child made by fork() can close them. The
// mutex is held across fork(), so the child never sees the list half changed.
std::mutex gSocketsMutex;
std::vector<int> gSockets;
std::atomic<uint64_t> gGeneration{0};

void lockBeforeFork() noexcept {
    gSocketsMutex.lock();
}
void unlockInParent() noexcept {
    gSocketsMutex.unlock();
}
void closeSocketsInChild() noexcept {
    for (const int fd : gSockets) {
        ::close(fd);
    }
    gSockets.clear();
    gGeneration.fetch_add(1);
    gSocketsMutex.unlock();
}

[[maybe_unused]] const int gForkHandlers =
    ::pthread_atfork(&lockBeforeFork, &unlockInParent, &closeSocketsInChild);

}  // namespace

Fd Fd::socket(int fd) noexcept {
    Fd socket(fd);
    if (fd < 0) {
        return socket;
    }
    const std::lock_guard<std::mutex> lock(gSocketsMutex);
    try {
        gSockets.push_back(fd);
        socket.closedInForkedChild_ = true;
        socket.generation_ = gGeneration.load();
    } catch (...) {
        // Out of memory: this one stays open in a forked child until the child ends.
    }
    return socket;
}

void Fd::reset(int fd) noexcept {
    if (fd_ >= 0) {
        bool inherited = false;
        if (closedInForkedChild_) {
            const std::lock_guard<std::mutex> lock(gSocketsMutex);
            // Inherited through fork: the child closed it at the fork.
            inherited = generation_ != gGeneration.load();
            const auto at = std::find(gSockets.begin(), gSockets.end(), fd_);
            if (!inherited && at != gSockets.end()) {
                gSockets.erase(at);
            }
        }
        if (!inherited) {
            ::close(fd_);
        }
    }
    fd_ = fd;
    closedInForkedChild_ = false;
}

}  // namespace eipScanner::net
