#include "IOConnection.h"

#include <stdexcept>

namespace eipScanner {

void IOConnection::setReceiveDataListener(ReceiveDataHandle /*handle*/) {
    throw std::runtime_error("not implemented");
}

void IOConnection::setCloseListener(CloseHandle /*handle*/) { throw std::runtime_error("not implemented"); }

}  // namespace eipScanner
