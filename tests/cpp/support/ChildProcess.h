// Child processes for tests that run real parts (the simulated device, nats-server): an
// owned file descriptor, and a spawned process that is always reaped, within a bound.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "net/Fd.h"

namespace testsupport {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Liveness bounds only: a healthy run takes a small fraction of this.
constexpr std::chrono::milliseconds kLiveness = 5s;

// One open file descriptor, closed when the object dies: the library's own.
using UniqueFd = eipScanner::net::Fd;

// A spawned program. With `pipes`, its stdin and stdout are pipes to this process;
// otherwise both are /dev/null. Its stderr is ours. The destructor kills it (SIGKILL) and
// reaps it unless terminate() has done so already; and should this process die without
// destructors (a sanitizer's abort, a signal, ctest's time-out), the kernel kills the child
// too, so that no server outlives its test or holds its output open. That is tied to the
// thread that constructs the object, which must therefore live as long as the object does.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& args, bool pipes) {
        std::vector<std::string> copies = args;
        std::vector<char*> argv;
        argv.reserve(copies.size() + 1);
        for (auto& a : copies) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);

        UniqueFd childIn;
        UniqueFd childOut;
        if (pipes) {
            int toChild[2];
            int fromChild[2];
            if (::pipe2(toChild, O_CLOEXEC) != 0) {
                throw std::runtime_error("pipe failed");
            }
            childIn.reset(toChild[0]);
            in_.reset(toChild[1]);
            if (::pipe2(fromChild, O_CLOEXEC) != 0) {
                throw std::runtime_error("pipe failed");
            }
            out_.reset(fromChild[0]);
            childOut.reset(fromChild[1]);
        } else {
            childIn.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            childOut.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
            if (!childIn.valid() || !childOut.valid()) {
                throw std::runtime_error("cannot open /dev/null");
            }
        }
        // The child writes its errno here if exec fails; a successful exec closes it.
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        const UniqueFd reportRead(report[0]);
        UniqueFd reportWrite(report[1]);

        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            // In the child, only async-signal-safe calls until exec.
            int error = 0;
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent ||
                ::dup2(childIn.get(), STDIN_FILENO) < 0 ||
                ::dup2(childOut.get(), STDOUT_FILENO) < 0) {
                error = errno;
            } else {
                ::execvp(argv[0], argv.data());
                error = errno;
            }
            (void)!::write(reportWrite.get(), &error, sizeof error);
            ::_exit(127);
        }
        reportWrite.reset();
        int error = 0;
        ssize_t n = 0;
        while ((n = ::read(reportRead.get(), &error, sizeof error)) < 0 && errno == EINTR) {
        }
        if (n != 0) {
            terminate(SIGKILL, kLiveness);
            throw std::runtime_error("cannot start " + args.at(0) + ": " +
                                     std::error_code(error, std::system_category()).message());
        }
    }

    ~ChildProcess() { terminate(SIGKILL, kLiveness); }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&&) = delete;
    ChildProcess& operator=(ChildProcess&&) = delete;

    // Our ends of the child's stdin and stdout (empty without pipes).
    UniqueFd& in() noexcept { return in_; }
    UniqueFd& out() noexcept { return out_; }

    // True once the child has exited (it is reaped then).
    bool exited() { return waitExit(0ms); }

    // SIGSTOP, returning once the child has stopped: it keeps its sockets open and answers
    // nothing, as a hung process. resume() lets it go on; terminate() resumes it too.
    void suspend() noexcept {
        if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) {
            return;
        }
        int status = 0;
        pid_t reaped = 0;
        while ((reaped = ::waitpid(pid_, &status, WUNTRACED)) < 0 && errno == EINTR) {
        }
        if (reaped == pid_ && !WIFSTOPPED(status)) {
            pid_ = -1;  // it had exited
            return;
        }
        suspended_ = true;
    }
    void resume() noexcept {
        if (pid_ > 0 && suspended_) {
            ::kill(pid_, SIGCONT);
        }
        suspended_ = false;
    }

    // Sends `signal` (none when 0), waits up to `grace` for the exit, then SIGKILLs. The
    // child is reaped when this returns.
    void terminate(int signal, std::chrono::milliseconds grace) noexcept {
        if (pid_ <= 0) {
            return;
        }
        if (signal != 0) {
            ::kill(pid_, signal);
        }
        resume();  // a stopped child acts on the signal only once it runs
        if (!waitExit(grace)) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }

private:
    bool waitExit(std::chrono::milliseconds bound) noexcept {
        if (pid_ <= 0) {
            return true;
        }
        const auto deadline = Clock::now() + bound;
        for (;;) {
            const pid_t reaped = ::waitpid(pid_, nullptr, WNOHANG);
            if (reaped == pid_ || (reaped < 0 && errno != EINTR)) {
                pid_ = -1;
                return true;
            }
            if (Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    pid_t pid_ = -1;
    bool suspended_ = false;
    UniqueFd in_;
    UniqueFd out_;
};

}  // namespace testsupport
