#include "ConnectionManager.h"

#include <stdexcept>

namespace eipScanner {

ConnectionManager::ConnectionManager() = default;
ConnectionManager::~ConnectionManager() = default;

IOConnection::WPtr ConnectionManager::forwardOpen(const SessionInfoIf::SPtr& /*session*/,
                                                  ConnectionParameters /*parameters*/, bool /*isLarge*/) {
    throw std::runtime_error("not implemented");
}

void ConnectionManager::forwardClose(const SessionInfoIf::SPtr& /*session*/,
                                     const IOConnection::WPtr& /*connection*/) {
    throw std::runtime_error("not implemented");
}

void ConnectionManager::handleConnections(std::chrono::milliseconds /*duration*/) {
    throw std::runtime_error("not implemented");
}

bool ConnectionManager::hasOpenConnections() const { return false; }

}  // namespace eipScanner
