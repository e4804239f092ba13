// One Class 1 implicit connection, owned by its ConnectionManager.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace eipScanner {

class IOConnection {
public:
    using WPtr = std::weak_ptr<IOConnection>;
    using SPtr = std::shared_ptr<IOConnection>;
    // (real-time header or 0, 16-bit CIP sequence count, data bytes after the headers)
    using ReceiveDataHandle = std::function<void(uint32_t realTimeHeader, uint16_t sequence,
                                                 const std::vector<uint8_t>& data)>;
    using CloseHandle = std::function<void()>;

    // Both listeners are called on the thread that runs ConnectionManager::handleConnections.
    // A listener must not replace itself while it runs.
    void setReceiveDataListener(ReceiveDataHandle handle);
    void setCloseListener(CloseHandle handle);

private:
    friend class ConnectionManager;
    friend class ImplicitConnection;

    ReceiveDataHandle receiveListener_;
    CloseHandle closeListener_;
};

}  // namespace eipScanner
