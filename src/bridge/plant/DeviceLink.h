// One device of a plant on its servicing thread: the same steps and rules as a Morvalin
// bridge's worker (session, Forward Open with the device's own settings, servicing,
// reconnection at once and then every 3 s, the silent-device rule, the session kept alive,
// Forward Close at stop), as a state machine that never blocks its thread. Everything here
// runs on that thread, except the counters and the state, which any thread may read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "AsyncSession.h"
#include "ConnectionParameters.h"
#include "ImplicitConnection.h"
#include "bridge/ConnectionSetup.h"
#include "bridge/Reconnection.h"
#include "bridge/plant/DeviceSettings.h"
#include "codec/ForwardOpen.h"
#include "codec/IoDatagram.h"
#include "net/UdpSocket.h"
#include "utils/Logger.h"

namespace bridge::plant {

class ServicingThread;

class DeviceLink {
public:
    using Clock = std::chrono::steady_clock;

    DeviceLink(DeviceSettings settings, uint32_t stream);
    ~DeviceLink();
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    [[nodiscard]] const DeviceSettings& settings() const noexcept { return settings_; }
    [[nodiscard]] uint32_t stream() const noexcept { return stream_; }

    // Any thread.
    [[nodiscard]] DeviceState state() const noexcept { return state_.load(); }
    [[nodiscard]] uint64_t received() const noexcept { return received_.load(); }
    // T->O packets that came before the Forward Open reply and could not be held for the
    // connection (counted in received() too, before it): lost, each one logged.
    [[nodiscard]] uint64_t lostBeforeOpen() const noexcept { return lostBeforeOpen_.load(); }
    [[nodiscard]] uint64_t reconnects() const noexcept { return reconnects_.load(); }
    // Forward Open requests sent; starts whose first attempt failed.
    [[nodiscard]] uint64_t forwardOpens() const noexcept { return forwardOpens_.load(); }
    [[nodiscard]] uint64_t startFailures() const noexcept { return startFailures_.load(); }
    // Why the last attempt failed or the last connection ended, and when ("" and nothing
    // before the first failure).
    struct Failure {
        std::string reason;
        std::optional<Clock::time_point> at;
    };
    [[nodiscard]] Failure lastFailure() const;
    // When the last T->O packet arrived (steady clock); nothing before the first.
    [[nodiscard]] std::optional<Clock::time_point> lastPacket() const noexcept;
    [[nodiscard]] unsigned thread() const noexcept { return threadIndex_.load(); }

    // ---- the servicing thread's ----
    void attach(ServicingThread& thread, uint32_t slot);
    void detach() noexcept;
    [[nodiscard]] bool attachedTo(const ServicingThread* thread) const noexcept {
        return thread_ == thread;
    }
    [[nodiscard]] uint32_t slot() const noexcept { return slot_; }
    // start(): the first attempt's outcome is set on `done` (true: open). `quiet`: the
    // first attempt's own lines (starting, connecting, why it failed) at DEBUG, for a
    // caller that retries a failing start and reports its reason (last failure) itself.
    void start(std::promise<bool> done, Clock::time_point now, bool quiet = false);
    // A start refused before any attempt (logged by the caller): counted as a failed start.
    void refuseStart(const std::string& reason, std::promise<bool> done);
    // stop(): `done` is set once the Forward Close has been answered (or has failed).
    void stop(std::promise<bool> done, Clock::time_point now);
    // The resolver's answer for this attempt (an empty list and `error` on failure).
    void resolved(uint64_t attempt, std::vector<uint32_t> addresses, const std::string& error,
                  Clock::time_point now);
    // The session socket is ready.
    void onSessionReady(uint32_t readiness, Clock::time_point now);
    // The device's own UDP port is readable.
    void onOwnSocketReady(Clock::time_point until);
    // A datagram of the shared port whose T->O connection ID is this device's.
    void onDatagram(uint32_t source, std::span<const uint8_t> bytes, bool truncated,
                    Clock::time_point now);
    // Its timer is due: O->T sends, the T->O time-out, the session's steps, the retry wait.
    void onTimer(Clock::time_point now);
    // When it next needs onTimer; time_point::max() for never.
    [[nodiscard]] Clock::time_point nextWake() const noexcept;
    // The session socket to watch and for what (-1 / 0 for none).
    [[nodiscard]] int sessionFd() const noexcept { return session_ ? session_->fd() : -1; }
    [[nodiscard]] uint32_t sessionEvents() const noexcept;
    [[nodiscard]] int ownSocketFd() const noexcept { return ownSocket_ ? ownSocket_->fd() : -1; }
    // The T->O connection ID its open connection listens for (0: none).
    [[nodiscard]] uint32_t t2oConnectionId() const noexcept { return t2oId_; }
    [[nodiscard]] bool hasPendingOwnDatagrams() const noexcept {
        return ownReader_ && ownReader_->hasPending();
    }

    // The T->O datagrams of a connection being opened held until its reply is read: what
    // the device sends at `rpiUs` in kEarlyWindow (a reply retransmitted once on a lossy
    // network; Linux's shortest TCP retransmission time-out is 200 ms), at least
    // kEarlyLeast, at most kEarlyMost, and at most kEarlyBytes of them.
    static constexpr auto kEarlyWindow = std::chrono::milliseconds(500);
    static constexpr size_t kEarlyLeast = 16;
    static constexpr size_t kEarlyMost = 4096;
    static constexpr size_t kEarlyBytes = size_t{256} * 1024;
    [[nodiscard]] static size_t earlyDatagrams(uint32_t rpiUs) noexcept;

private:
    enum class Phase {
        idle,       // stopped
        resolving,  // the host name is being looked up
        opening,    // session and Forward Open in progress
        running,    // the connection is open
        waiting,    // 3 s before the next attempt
        closing,    // Forward Close in progress (a new session first if need be)
    };

    void beginAttempt(Clock::time_point now);
    // The level of a line of the first attempt: DEBUG for a quiet start.
    [[nodiscard]] eipScanner::utils::LogLevel startLevel(
        eipScanner::utils::LogLevel level) const noexcept;
    void openSession(std::vector<uint32_t> addresses, Clock::time_point now);
    void handleSessionEvent(eipScanner::AsyncSession::Event event, Clock::time_point now);
    void sendForwardOpen(Clock::time_point now);
    void forwardOpenReplied(Clock::time_point now);
    void attemptFailed(const std::string& reason, Clock::time_point now);
    void attemptSucceeded(Clock::time_point now);
    void beginReconnectAttempt(Clock::time_point now);
    void connectionEnded(Clock::time_point now);
    void closeEip(bool sendForwardClose, Clock::time_point now);
    void forwardCloseDone(const std::string& error);
    void finishStop();
    void dropConnection() noexcept;
    // A datagram of the connection being opened, before its reply: held, or counted lost.
    void holdEarly(uint32_t source, std::span<const uint8_t> bytes, bool truncated);
    // The end of the attempt's holding: `held` datagrams were handed to the connection
    // (`opened`) or are given up, counted lost. What was lost is logged, once.
    void settleEarly(bool opened, size_t held) noexcept;
    void dropSession() noexcept;
    void onPacket(uint16_t sequence, const std::vector<uint8_t>& data);
    const eipScanner::net::UdpSocket& socket() const noexcept;
    void setState(DeviceState state) noexcept { state_.store(state); }
    void noteFailure(const std::string& reason);
    void watchSession();

    const DeviceSettings settings_;
    const uint32_t stream_;
    const std::string prefix_;  // "<name>: " before every line
    const ConnectionChoice choice_;
    const eipScanner::ConnectionParameters parameters_;

    std::atomic<DeviceState> state_{DeviceState::stopped};
    std::atomic<unsigned> threadIndex_{0};
    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> lostBeforeOpen_{0};
    std::atomic<uint64_t> reconnects_{0};
    std::atomic<uint64_t> forwardOpens_{0};
    std::atomic<uint64_t> startFailures_{0};
    mutable std::mutex failureMutex_;
    Failure failure_;
    std::atomic<int64_t> lastPacketNs_{0};  // steady clock; 0: none yet

    ServicingThread* thread_ = nullptr;
    uint32_t slot_ = 0;
    Phase phase_ = Phase::idle;
    bool firstAttempt_ = false;   // the attempt start() waits for
    bool quietStart_ = false;     // start(quiet): that attempt's lines at DEBUG
    bool stopAfterOpen_ = false;  // stop() came while the Forward Open was in flight
    uint64_t attemptNumber_ = 0;  // tells a resolver's late answer from the current one
    Reconnection reconnection_;
    std::optional<std::promise<bool>> started_;
    std::vector<std::promise<bool>> stopped_;

    std::vector<uint32_t> addresses_;  // of the last resolution
    std::unique_ptr<eipScanner::AsyncSession> session_;
    int watchedFd_ = -1;
    uint32_t watchedEvents_ = 0;
    std::optional<eipScanner::codec::ForwardOpenRequest> request_;
    std::unique_ptr<eipScanner::net::UdpSocket> ownSocket_;
    std::unique_ptr<eipScanner::net::DatagramReader> ownReader_;
    std::unique_ptr<eipScanner::ImplicitConnection> connection_;
    uint32_t t2oId_ = 0;
    // Datagrams of the connection being opened that came before its reply was read
    // (the device produces right after replying): handed to it once it is open. Those
    // beyond the bound are counted lost; the filter (the device's address, the proposed
    // T->O ID, well formed, newer) tells which of them are the device's packets.
    struct EarlyDatagram {
        uint32_t source;
        size_t offset;  // in earlyBytes_
        size_t size;
    };
    const size_t earlyLimit_;
    std::vector<EarlyDatagram> early_;
    std::vector<uint8_t> earlyBytes_;
    std::optional<eipScanner::codec::TtoOFilter> earlyFilter_;
    uint64_t earlyLost_ = 0;  // this attempt's, for its line
    Clock::time_point waitUntil_{};

    // The message being built, reused packet after packet.
    std::vector<uint8_t> binary_;
    std::string json_;
};

}  // namespace bridge::plant
