// start, stop and destruction. The owner calls these one at a time (in the module,
// under the interpreter lock), so they take no lock of their own.
#include <memory>
#include <thread>

#include "bridge/Morvalin.h"
#include "utils/Logger.h"

namespace bridge {

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

bool Morvalin::start() {
    if (inheritedThroughFork()) {
        Logger(LogLevel::ERROR) << "Cannot start a bridge inherited through fork: it belongs to "
                                   "the parent process; create the bridge in the process that "
                                   "runs it";
        return false;
    }
    if (natsClientInheritedThroughFork()) {
        Logger(LogLevel::ERROR)
            << "Cannot start a bridge in a process forked after NATS was used: the NATS "
               "client's threads do not survive fork; fork before starting any bridge, or "
               "start child processes with the 'spawn' or 'forkserver' method";
        return false;
    }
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
    if (inheritedThroughFork()) {
        Logger(LogLevel::WARNING) << "Bridge inherited through fork: nothing to stop in this "
                                     "process (it belongs to the parent process)";
        return;
    }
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
                           << " - Messages published: " << getPublishedCount();
    logDeliverySummary();
}

Morvalin::~Morvalin() {
    if (inheritedThroughFork()) {
        abandonInherited();
        return;
    }
    if (running_.load()) {
        Logger(LogLevel::WARNING) << "Bridge destroyed while running - stopping...";
        stop();
    }
}

// A copy made by fork() of a bridge the parent owns. Destroying its handles here
// would join a worker thread that does not exist in this process, send Forward
// Close and UnRegisterSession on the parent's session, flush on the parent's NATS
// connection, or wait for a lock that a parent's thread held at the fork. They are
// left alone for the rest of this process's life instead: only this process's
// copy of their memory is kept, and the library's sockets were already closed
// here at the fork (net/Fd.h).
void Morvalin::abandonInherited() noexcept {
    struct Inherited {
        std::shared_ptr<eipScanner::SessionInfo> session;
        std::unique_ptr<eipScanner::ConnectionManager> connectionManager;
        std::thread worker;
    };
    // noexcept: running out of memory for these few bytes ends the child.
    // The leak is the point: the analyzer is told so.
    // NOLINTBEGIN(clang-analyzer-cplusplus.NewDeleteLeaks)
    auto kept = std::make_unique<Inherited>(
        Inherited{std::move(session_), std::move(connectionManager_), std::move(workerThread_)});
    static_cast<void>(kept.release());
    static_cast<void>(natsPublisher_.release());
    // NOLINTEND(clang-analyzer-cplusplus.NewDeleteLeaks)
}

}  // namespace bridge
