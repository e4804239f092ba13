// An owned file descriptor, closed on destruction.
#pragma once

#include <cstdint>
#include <utility>

namespace eipScanner::net {

class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    // A socket of the library's own. Such descriptors belong to the process that
    // opened them: in a child made by fork() they are closed at once (the child's
    // copies only; the parent's sessions and UDP ports stay open and its own),
    // and an Fd inherited that way never closes its number again, which by then
    // may name something the child opened itself.
    static Fd socket(int fd) noexcept;

    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)),
          closedInForkedChild_(other.closedInForkedChild_),
          generation_(other.generation_) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
            closedInForkedChild_ = other.closedInForkedChild_;
            generation_ = other.generation_;
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    // Closes the descriptor (unless a forked child closed it already) and takes
    // `fd` as a plain descriptor.
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
    bool closedInForkedChild_ = false;
    uint64_t generation_ = 0;  // for sockets: the process's fork generation when taken
};

}  // namespace eipScanner::net
