// The worker thread: service the implicit connection in 1 ms slices; when it is
// gone, tear it down and reopen it at once and then every 3 s until stopped.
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

}  // namespace

void Morvalin::workerLoop() {
    // Named for top -H and /proc/PID/task/*/comm; a failure changes nothing else.
    (void)pthread_setname_np(pthread_self(), "morvalin-worker");
    Logger(LogLevel::INFO) << "Worker thread started";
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
        Logger(LogLevel::WARNING) << "EIP connection lost, attempting reconnection...";
        closeEIP();
        int attempt = 0;
        bool reconnected = false;
        while (!stopRequested_.load()) {
            ++attempt;
            Logger(LogLevel::INFO) << "Reconnect attempt " << attempt << "...";
            if (initEIP()) {
                reconnectCount_.fetch_add(1);
                Logger(LogLevel::INFO) << "Reconnected successfully (attempt " << attempt << ")";
                reconnected = true;
                break;
            }
            Logger(LogLevel::WARNING) << "Reconnect attempt " << attempt << " failed, retrying in "
                                      << kRetrySeconds << "s...";
            for (int step = 0; step < kPauseStepsPerWait && !stopRequested_.load(); ++step) {
                std::this_thread::sleep_for(kPauseStep);  // resumes after a signal
            }
        }
        if (!reconnected) {
            break;
        }
    }
    Logger(LogLevel::INFO) << "Worker thread finishing";
}

}  // namespace bridge
