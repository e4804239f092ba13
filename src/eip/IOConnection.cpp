#include "IOConnection.h"

namespace eipScanner {

void IOConnection::setReceiveDataListener(ReceiveDataHandle handle) {
    receiveListener_ = std::move(handle);
}

void IOConnection::setCloseListener(CloseHandle handle) {
    closeListener_ = std::move(handle);
}

}  // namespace eipScanner
