// Opens, services and closes implicit connections (CIP Connection Manager, class 0x06).
#pragma once

#include <chrono>
#include <memory>

#include "ConnectionParameters.h"
#include "IOConnection.h"
#include "SessionInfo.h"

namespace eipScanner {

class ConnectionManager {
public:
    ConnectionManager();
    ~ConnectionManager();  // releases its connections; sends no Forward Close
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Forward Open (0x54). Throws CipError for a refused open (status names in what()),
    // std::invalid_argument for invalid parameters (before any I/O), and another
    // std::runtime_error for an unbindable local port, a malformed reply or I/O errors.
    IOConnection::WPtr forwardOpen(const SessionInfoIf::SPtr& session,
                                   ConnectionParameters parameters, bool isLarge = false);
    // Forward Close (0x4E) for a live connection; an empty or expired reference is a no-op.
    void forwardClose(const SessionInfoIf::SPtr& session, const IOConnection::WPtr& connection);
    // Services every connection and returns after about `duration`: at the first wake-up
    // it has anyway within half a millisecond of it (half the duration for shorter ones),
    // else at the end of that window.
    void handleConnections(std::chrono::milliseconds duration);
    bool hasOpenConnections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace eipScanner
