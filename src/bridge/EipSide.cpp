// The EtherNet/IP side: open and close the Class 1 implicit connection, and the
// two listeners the library calls from inside handleConnections.
#include <exception>
#include <stdexcept>
#include <string>

#include "bridge/ConnectionSetup.h"
#include "bridge/Morvalin.h"
#include "bridge/Payload.h"
#include "utils/Logger.h"

namespace bridge {

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

bool Morvalin::initEIP() {
    Logger(LogLevel::INFO) << "Connecting to EIP PLC: " << plcAddress_;
    try {
        checkT2oSize(t2oSize_);
        session_ = std::make_shared<eipScanner::SessionInfo>(plcAddress_, kEncapsulationPort);
        connectionManager_ = std::make_unique<eipScanner::ConnectionManager>();

        const eipScanner::ConnectionParameters parameters =
            connectionParameters({connectionChoice(), timeoutMultiplier_, port_});

        ioConnection_ =
            connectionManager_->forwardOpen(session_, parameters, largeForwardOpen(t2oSize_));
        const auto connection = ioConnection_.lock();
        if (!connection) {
            Logger(LogLevel::ERROR) << "Error: Could not obtain IOConnection pointer";
            return false;
        }
        // The library's vector is valid for the whole call, and the packet is handled to
        // the end inside it: the only copy of the data is the one into the message.
        connection->setReceiveDataListener(
            [this](uint32_t realTimeHeader, uint16_t sequence, const std::vector<uint8_t>& data) {
                onEIPDataReceived(realTimeHeader, sequence, data);
            });
        connection->setCloseListener([this] {
            Logger(LogLevel::WARNING) << "EIP connection closed by the PLC";
            connectionLost_.store(true);
        });
        Logger(LogLevel::INFO) << "EIP connection opened successfully";
        return true;
    } catch (const std::exception& e) {
        Logger(LogLevel::ERROR) << "Exception initializing EIP: "
                                << openFailureText(e, connectionChoice());
        return false;
    }
}

void Morvalin::closeEIP() {
    Logger(LogLevel::INFO) << "Closing EIP connection...";
    if (connectionManager_ && session_) {
        try {
            connectionManager_->forwardClose(session_, ioConnection_);
            Logger(LogLevel::INFO) << "Forward Close sent";
        } catch (const std::exception& e) {
            Logger(LogLevel::ERROR) << "Error in forward close: " << e.what();
        }
    }
    ioConnection_.reset();
    connectionManager_.reset();
    session_.reset();
}

void Morvalin::onEIPDataReceived(uint32_t /*realTimeHeader*/, uint16_t sequence,
                                 const std::vector<uint8_t>& data) {
    receivedCount_.fetch_add(1);
    // The hex dump is most of a packet's cost: built only when the line is written.
    if (Logger::isEnabled(LogLevel::DEBUG)) {
        Logger(LogLevel::DEBUG) << makeReceiveDebugText(receivedCount_.load(), sequence, data);
    }
    if (!publishToNATS(sequence, data)) {
        Logger(LogLevel::WARNING) << "Failed to publish data to NATS";
    }
}

}  // namespace bridge
