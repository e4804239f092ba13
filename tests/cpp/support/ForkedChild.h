// Runs a piece of a test in a child made by fork(), under a deadline.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace testsupport {

constexpr int kChildHung = -1;

// The exit code of `body` run in a forked child (which ends with _exit, so no
// destructor of the parent's objects runs there), or kChildHung when it did not
// end within `limit` (it is killed then), or 128 + signal when a signal ended it.
template <typename Body>
int runInForkedChild(Body body, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    if (pid < 0) {
        return kChildHung;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return kChildHung;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace testsupport
