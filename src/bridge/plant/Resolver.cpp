#include "bridge/plant/Resolver.h"

#include <pthread.h>

#include <exception>

#include "net/TcpConnection.h"

namespace bridge::plant {

Resolver::~Resolver() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        queue_.clear();
    }
    work_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Resolver::lookUp(std::string host, Answer answer) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        queue_.emplace_back(std::move(host), std::move(answer));
        if (!thread_.joinable()) {
            thread_ = std::thread(&Resolver::run, this);
        }
    }
    work_.notify_one();
}

void Resolver::run() {
    (void)pthread_setname_np(pthread_self(), "morvalin-dns");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return quit_ || !queue_.empty(); });
        if (quit_) {
            return;
        }
        auto [host, answer] = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        std::vector<uint32_t> addresses;
        std::string error;
        try {
            addresses = eipScanner::net::resolveIpv4(host);
            if (addresses.empty()) {
                error = "no IPv4 address";
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
        answer(std::move(addresses), std::move(error));
        lock.lock();
    }
}

}  // namespace bridge::plant
