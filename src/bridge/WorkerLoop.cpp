// The worker thread: service the implicit connection in 1 ms slices; when it is
// gone, tear it down and reopen it at once and then every 3 s until stopped.
#include <pthread.h>

#include <chrono>
#include <exception>
#include <thread>

#include "bridge/Morvalin.h"
#include "bridge/Reconnection.h"
#include "bridge/ThreadTiming.h"
#include "utils/Logger.h"

namespace bridge {

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace {

constexpr std::chrono::milliseconds kServicingSlice{1};
constexpr std::chrono::milliseconds kPauseStep{100};
constexpr int kPauseStepsPerWait = kRetryWait / kPauseStep;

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
    // With a short time-out, woken onto a busy CPU the worker gets it at once (ThreadTiming.h).
    if (wantsShortSlice(
            std::chrono::microseconds(uint64_t{rpi_} * (uint64_t{4} << timeoutMultiplier_)))) {
        (void)askForSlice(kSchedulerSlice);
    }
    Logger(LogLevel::INFO) << "Worker thread started";
    Reconnection reconnection;  // the rules for a connection that ends (Reconnection.h)
    reconnection.opened(receivedCount_.load(), Reconnection::Clock::now());  // start() opened it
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
        const Reconnection::Outage outage =
            reconnection.ended(receivedCount_.load(), Reconnection::Clock::now());
        if (outage == Reconnection::Outage::attemptFailed) {
            // The attempt's connection opened but ended without a T->O packet, or soon.
            Logger(LogLevel::WARNING) << "Reconnect attempt " << reconnection.attempt()
                                      << " failed, retrying in " << kRetrySeconds << "s...";
            closeEIP();
            pauseBeforeNextAttempt();
        } else {
            Logger(LogLevel::WARNING) << "EIP connection lost, attempting reconnection...";
            closeEIP();
            if (outage == Reconnection::Outage::lostSoon) {
                pauseBeforeNextAttempt();  // the connection start() opened failed the same way
            }
        }
        bool reconnected = false;
        while (!stopRequested_.load()) {
            const int attempt = reconnection.beginAttempt();
            Logger(LogLevel::INFO) << "Reconnect attempt " << attempt << "...";
            if (initEIP()) {
                reconnectCount_.fetch_add(1);
                Logger(LogLevel::INFO) << "Reconnected successfully (attempt " << attempt << ")";
                reconnection.opened(receivedCount_.load(), Reconnection::Clock::now());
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
