// bridge::Morvalin: one EtherNet/IP Class 1 implicit connection on one side, one
// NATS connection publishing on one subject on the other, and the worker thread
// that services the first and reconnects it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionManager.h"
#include "IOConnection.h"
#include "SessionInfo.h"
#include "bridge/ForkGuard.h"
#include "bridge/nats/Publisher.h"

namespace bridge {

class Morvalin {
public:
    Morvalin(const std::string& plc_address, const std::string& nats_url,
             const std::string& nats_subject, bool use_binary_format, uint8_t config_assembly,
             uint8_t o2t_assembly, uint8_t t2o_assembly, uint16_t t2o_size, uint32_t rpi,
             uint16_t port, uint8_t connection_timeout_multiplier);
    ~Morvalin();

    Morvalin(const Morvalin&) = delete;
    Morvalin& operator=(const Morvalin&) = delete;
    Morvalin(Morvalin&&) = delete;
    Morvalin& operator=(Morvalin&&) = delete;

    // NATS up, then the implicit connection, then the worker thread. False if
    // already running or either side failed (the reason is logged).
    bool start();
    // Worker thread joined, Forward Close, NATS closed, summary line.
    void stop();

    // In a child made by fork() a bridge of the parent's is never running: it is
    // inert there (see ForkGuard.h).
    bool isRunning() const { return running_.load() && !inheritedThroughFork(); }
    // Confirmed by the server (see nats/Publisher.h).
    uint64_t getPublishedCount() const { return natsCounters_->published(); }
    uint64_t getReceivedCount() const { return receivedCount_.load(); }
    uint64_t getReconnectCount() const { return reconnectCount_.load(); }

private:
    bool inheritedThroughFork() const { return ownerProcess_ != currentProcessId(); }
    void abandonInherited() noexcept;

    void workerLoop();
    void pauseBeforeNextAttempt();

    bool initEIP();
    void closeEIP();
    void onEIPDataReceived(uint32_t realTimeHeader, uint16_t sequence,
                           const std::vector<uint8_t>& data);

    bool initNATS();
    void closeNATS();
    bool publishToNATS(uint16_t sequence, const std::vector<uint8_t>& data);
    // The largest message this bridge's format can carry, and the one its t2o_size gives.
    size_t largestFormatMessage() const;
    size_t largestMessage() const;
    void logDeliverySummary() const;

    // Configuration: fixed by the constructor.
    const std::string plcAddress_;
    const std::string natsUrl_;
    const std::string natsSubject_;
    const bool useBinaryFormat_;
    const uint8_t configAssembly_;
    const uint8_t o2tAssembly_;
    const uint8_t t2oAssembly_;
    const uint16_t t2oSize_;
    const uint32_t rpi_;
    const uint16_t port_;
    const uint8_t timeoutMultiplier_;
    // The process that made this object; its threads and sockets are that process's.
    const pid_t ownerProcess_;

    // NATS side: the connection and its publishing thread, made by initNATS and ended by
    // closeNATS. The worker hands each message to natsProducer_ and never touches the
    // connection itself. The counters live as long as the bridge (they are never reset).
    const std::shared_ptr<nats::StreamCounters> natsCounters_;
    std::unique_ptr<nats::Publisher> natsPublisher_;
    nats::Producer* natsProducer_ = nullptr;
    nats::StreamHandle natsStream_;

    // EtherNet/IP side: the starting thread's before the worker exists and after
    // it is joined, the worker's in between. Destroyed connection reference first,
    // then the manager, then the session (reverse declaration order).
    std::shared_ptr<eipScanner::SessionInfo> session_;
    std::unique_ptr<eipScanner::ConnectionManager> connectionManager_;
    std::weak_ptr<eipScanner::IOConnection> ioConnection_;

    std::thread workerThread_;

    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<uint64_t> receivedCount_{0};
    std::atomic<bool> connectionLost_{false};
    std::atomic<uint64_t> reconnectCount_{0};
};

}  // namespace bridge
