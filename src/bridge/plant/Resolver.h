// Host names of devices, looked up on a thread of their own: DNS can take seconds, and no
// servicing thread may wait for it. IPv4 literals need no lookup and never come here.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bridge::plant {

class Resolver {
public:
    // (addresses, error): the host's IPv4 addresses, or none and why.
    using Answer = std::function<void(std::vector<uint32_t>, std::string)>;

    Resolver() = default;
    ~Resolver();  // waits for the lookup in progress; drops the rest
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // Looks `host` up and calls `answer` on the resolver's thread (started on first use).
    void lookUp(std::string host, Answer answer);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<std::pair<std::string, Answer>> queue_;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace bridge::plant
