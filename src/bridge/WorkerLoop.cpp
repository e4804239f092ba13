// The worker thread: service the implicit connection in 1 ms slices; when it is
// gone, tear it down and reopen it at once and then every 3 s until stopped (a
// connection that carried no data, or ended within 3 s, is a failed attempt).
#include <pthread.h>

#include <chrono>
#include <exception>
#include <thread>

#include "bridge/Morvalin.h"
#include "utils/Logger.h"

namespace bridge {

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace {

constexpr std::chrono::milliseconds kServicingSlice{1};
constexpr std::chrono::milliseconds kPauseStep{100};
constexpr int kPauseStepsPerWait = 30;
constexpr int kRetrySeconds = 3;
// A connection that ends sooner than this after its Forward Open counts as a failed
// attempt, followed by the wait: with the wait as long as this, a device never gets
// more than one Forward Open per 3 s, however soon its connections end.
constexpr std::chrono::seconds kShortestGoodConnection{kRetrySeconds};

using SteadyClock = std::chrono::steady_clock;

}  // namespace

// Waits the 3 s between attempts in 100 ms steps; returns early on a stop request.
void Morvalin::pauseBeforeNextAttempt() {
    for (int step = 0; step < kPauseStepsPerWait && !stopRequested_.load(); ++step) {
        std::this_thread::sleep_for(kPauseStep);  // resumes after a signal
    }
}

void Morvalin::workerLoop() {
    // Named for top -H and /proc/PID/task/*/comm; a failure changes nothing else.
    (void)pthread_setname_np(pthread_self(), "morvalin-worker");
    Logger(LogLevel::INFO) << "Worker thread started";
    // The attempt number of the reconnection in progress. A reconnection ends when its
    // connection has carried data for 3 s: a device that accepts the Forward Open and
    // then sends nothing (paused, or a PLC in a state that produces nothing), or that
    // falls silent a moment after each Forward Open (flapping), would otherwise get a
    // new Forward Open every time-out, without the wait. Such a connection counts as a
    // failed attempt.
    int attempt = 0;
    uint64_t receivedAtOpen = receivedCount_.load();
    SteadyClock::time_point openedAt = SteadyClock::now();  // start() opened it just now
    while (!stopRequested_.load()) {
        // An exception out of the library's servicing (a listener's, for one) is
        // treated as a lost connection: the thread ends only on a stop request.
        bool serviced = false;
        try {
            if (connectionManager_->hasOpenConnections() && !connectionLost_.load()) {
                connectionManager_->handleConnections(kServicingSlice);
                serviced = true;
            }
        } catch (const std::exception& e) {
            Logger(LogLevel::ERROR) << "Exception while servicing EIP connection: " << e.what();
        } catch (...) {
            Logger(LogLevel::ERROR) << "Unknown exception while servicing EIP connection";
        }
        if (serviced) {
            continue;
        }

        // Reconnection.
        if (stopRequested_.load()) {
            break;
        }
        connectionLost_.store(false);
        const bool failedConnection = receivedCount_.load() == receivedAtOpen ||
                                      SteadyClock::now() - openedAt < kShortestGoodConnection;
        if (failedConnection && attempt > 0) {
            // The attempt's connection opened but ended without a T->O packet, or soon.
            Logger(LogLevel::WARNING) << "Reconnect attempt " << attempt << " failed, retrying in "
                                      << kRetrySeconds << "s...";
            closeEIP();
            pauseBeforeNextAttempt();
        } else {
            Logger(LogLevel::WARNING) << "EIP connection lost, attempting reconnection...";
            closeEIP();
            attempt = 0;
            if (failedConnection) {
                pauseBeforeNextAttempt();  // the connection start() opened failed the same way
            }
        }
        bool reconnected = false;
        while (!stopRequested_.load()) {
            ++attempt;
            Logger(LogLevel::INFO) << "Reconnect attempt " << attempt << "...";
            if (initEIP()) {
                reconnectCount_.fetch_add(1);
                Logger(LogLevel::INFO) << "Reconnected successfully (attempt " << attempt << ")";
                receivedAtOpen = receivedCount_.load();
                openedAt = SteadyClock::now();
                reconnected = true;
                break;
            }
            Logger(LogLevel::WARNING) << "Reconnect attempt " << attempt << " failed, retrying in "
                                      << kRetrySeconds << "s...";
            pauseBeforeNextAttempt();
        }
        if (!reconnected) {
            break;
        }
    }
    Logger(LogLevel::INFO) << "Worker thread finishing";
}

}  // namespace bridge
