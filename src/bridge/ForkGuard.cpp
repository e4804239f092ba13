#include "bridge/ForkGuard.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace bridge {
namespace {

std::atomic<pid_t> gProcessId{::getpid()};
std::atomic<pid_t> gNatsClientProcess{0};

void refreshInChild() noexcept {
    gProcessId.store(::getpid());
}

[[maybe_unused]] const int gForkHandlers = ::pthread_atfork(nullptr, nullptr, &refreshInChild);

}  // namespace

pid_t currentProcessId() noexcept {
    return gProcessId.load();
}

void noteNatsClientUsed() noexcept {
    pid_t none = 0;
    gNatsClientProcess.compare_exchange_strong(none, currentProcessId());
}

bool natsClientInheritedThroughFork() noexcept {
    const pid_t user = gNatsClientProcess.load();
    return user != 0 && user != currentProcessId();
}

}  // namespace bridge
