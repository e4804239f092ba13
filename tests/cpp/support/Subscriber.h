// A core NATS subscriber of the tests' own: every message on a subject filter, by
// subject, in arrival order, as the packet number each carries (payload bytes 0..3,
// little-endian; 0 for a message that is not `size` bytes long).
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

class Subscriber {
public:
    Subscriber(const std::string& url, const std::string& filter, size_t size) : size_(size) {
        check(natsConnection_ConnectTo(&connection_, url.c_str()));
        check(natsConnection_Subscribe(&subscription_, connection_, filter.c_str(),
                                       &Subscriber::onMessage, this));
        check(natsSubscription_SetPendingLimits(subscription_, -1, -1));
        check(natsConnection_Flush(connection_));  // the server has the subscription
    }
    ~Subscriber() {
        natsSubscription_Destroy(subscription_);
        natsConnection_Destroy(connection_);
    }
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;
    Subscriber(Subscriber&&) = delete;
    Subscriber& operator=(Subscriber&&) = delete;

    // Waits until `subject` has `count` messages (or more), within a bound.
    std::vector<uint32_t> waitFor(const std::string& subject, size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait_for(lock, std::chrono::seconds(10),
                          [&] { return received_[subject].size() >= count; });
        return received_[subject];
    }
    std::vector<uint32_t> now(const std::string& subject) {
        const std::lock_guard<std::mutex> lock(mutex_);
        return received_[subject];
    }

private:
    static void check(natsStatus status) {
        if (status != NATS_OK) {
            throw std::runtime_error(std::string("subscriber: ") + natsStatus_GetText(status));
        }
    }
    static void onMessage(natsConnection* /*nc*/, natsSubscription* /*sub*/, natsMsg* msg,
                          void* closure) {
        auto* self = static_cast<Subscriber*>(closure);
        uint32_t k = 0;
        if (natsMsg_GetDataLength(msg) == static_cast<int>(self->size_)) {
            std::memcpy(&k, natsMsg_GetData(msg), 4);
        }
        {
            const std::lock_guard<std::mutex> lock(self->mutex_);
            self->received_[natsMsg_GetSubject(msg)].push_back(k);
        }
        self->arrived_.notify_all();
        natsMsg_Destroy(msg);
    }

    const size_t size_;
    natsConnection* connection_ = nullptr;
    natsSubscription* subscription_ = nullptr;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::map<std::string, std::vector<uint32_t>> received_;
};

}  // namespace testsupport
