// start, stop and destruction. The owner calls these one at a time (in the module,
// under the interpreter lock), so they take no lock of their own.
#include "bridge/Morvalin.h"
#include "utils/Logger.h"

namespace bridge {

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

bool Morvalin::start() {
    if (running_.load()) {
        Logger(LogLevel::WARNING) << "Bridge is already running";
        return false;
    }
    Logger(LogLevel::INFO) << "Starting Morvalin...";
    if (!initNATS()) {
        Logger(LogLevel::ERROR) << "Failed to initialize NATS";
        return false;
    }
    if (!initEIP()) {
        Logger(LogLevel::ERROR) << "Failed to initialize EIP";
        closeNATS();
        return false;
    }
    stopRequested_.store(false);
    connectionLost_.store(false);
    running_.store(true);
    // Not joinable here: whenever running_ was false the thread had been joined.
    workerThread_ = std::thread(&Morvalin::workerLoop, this);
    Logger(LogLevel::INFO) << "Bridge started successfully";
    return true;
}

void Morvalin::stop() {
    if (!running_.load()) {
        Logger(LogLevel::WARNING) << "Bridge is already stopped";
        return;
    }
    Logger(LogLevel::INFO) << "Stopping Morvalin...";
    stopRequested_.store(true);
    if (workerThread_.joinable()) {
        workerThread_.join();
    }
    closeEIP();
    closeNATS();
    running_.store(false);
    Logger(LogLevel::INFO) << "Bridge stopped - Messages received: " << receivedCount_.load()
                           << " - Messages published: " << publishedCount_.load();
}

Morvalin::~Morvalin() {
    if (running_.load()) {
        Logger(LogLevel::WARNING) << "Bridge destroyed while running - stopping...";
        stop();
    }
}

}  // namespace bridge
