// The EtherNet/IP side: open and close the Class 1 implicit connection, and the
// two listeners the library calls from inside handleConnections.
#include <exception>
#include <stdexcept>
#include <string>

#include "CipError.h"
#include "ConnectionParameters.h"
#include "bridge/Morvalin.h"
#include "bridge/Payload.h"
#include "bridge/RefusalAdvice.h"
#include "utils/Logger.h"

namespace bridge {

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace {

constexpr uint16_t kEncapsulationPort = 44818;
constexpr uint16_t kOriginatorVendorId = 0x0156;
constexpr uint32_t kOriginatorSerialNumber = 0x12345;
// Network connection parameters (CIP Vol. 1, 3-5.4.1.1): point-to-point (2 << 13),
// scheduled priority (2 << 10), fixed size, size in bits 0-8.
constexpr uint32_t kNetworkConnectionParams = 0x4800;
// Transport class 1, cyclic trigger, client direction.
constexpr uint8_t kTransportClass1Cyclic = 0x01;
// Logical segments with 8-bit values (CIP Vol. 1, C-1.4.2).
constexpr uint8_t kSegmentClassId = 0x20;
constexpr uint8_t kSegmentInstanceId = 0x24;
constexpr uint8_t kSegmentConnectionPoint = 0x2C;
constexpr uint8_t kAssemblyClass = 0x04;
// The size on the wire counts the 2-byte sequence count. Up to 509 data bytes fit the
// 9-bit size of a standard Forward Open; above that the Large Forward Open carries the
// size, up to what one UDP datagram holds without IP fragmentation on Ethernet.
constexpr uint32_t kSequenceCount = 2;
constexpr uint32_t kMaxStandardT2oSize = eipScanner::kMaxStandardConnectionSize - kSequenceCount;
constexpr uint32_t kMaxT2oSize = eipScanner::kMaxUnfragmentedConnectionSize - kSequenceCount;

}  // namespace

bool Morvalin::initEIP() {
    Logger(LogLevel::INFO) << "Connecting to EIP PLC: " << plcAddress_;
    try {
        if (t2oSize_ > kMaxT2oSize) {
            throw std::invalid_argument(
                "t2o_size " + std::to_string(t2oSize_) + " is above " +
                std::to_string(kMaxT2oSize) +
                ", the largest T\u2192O data size one UDP datagram carries without IP "
                "fragmentation on Ethernet (1500-byte MTU: 1472 bytes of UDP payload, of "
                "which 18 are I/O framing and 2 the sequence count)");
        }
        // Flags in the high half of a Large Forward Open's 32-bit parameters.
        const bool large = t2oSize_ > kMaxStandardT2oSize;
        const uint32_t networkParams =
            large ? kNetworkConnectionParams << 16 : kNetworkConnectionParams;
        session_ = std::make_shared<eipScanner::SessionInfo>(plcAddress_, kEncapsulationPort);
        connectionManager_ = std::make_unique<eipScanner::ConnectionManager>();

        eipScanner::ConnectionParameters parameters;
        parameters.priorityTimeTick = 0;
        parameters.timeoutTicks = 0;
        parameters.o2tNetworkConnectionId = 0;
        parameters.t2oNetworkConnectionId = 0;
        parameters.connectionSerialNumber = 0;
        parameters.originatorVendorId = kOriginatorVendorId;
        parameters.originatorSerialNumber = kOriginatorSerialNumber;
        parameters.connectionTimeoutMultiplier = timeoutMultiplier_;
        parameters.o2tRPI = rpi_;
        parameters.o2tNetworkConnectionParams = networkParams;
        parameters.t2oRPI = rpi_;
        parameters.t2oNetworkConnectionParams = networkParams | t2oSize_;
        parameters.transportTypeTrigger = kTransportClass1Cyclic;
        parameters.connectionPathSize = 0;
        parameters.o2tRealTimeFormat = true;
        parameters.t2oRealTimeFormat = false;
        parameters.connectionPath = {
            kSegmentClassId,         kAssemblyClass, kSegmentInstanceId,      configAssembly_,
            kSegmentConnectionPoint, o2tAssembly_,   kSegmentConnectionPoint, t2oAssembly_};
        parameters.t2oPort = port_;

        ioConnection_ = connectionManager_->forwardOpen(session_, parameters, large);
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
    } catch (const eipScanner::CipError& e) {
        // The device's refusal, and what to change in the bridge's own arguments.
        const std::string advice = refusalAdvice(e.generalStatus(), e.additionalStatus(),
                                                 {configAssembly_, o2tAssembly_, t2oAssembly_,
                                                  t2oSize_, rpi_, t2oSize_ > kMaxStandardT2oSize});
        Logger(LogLevel::ERROR) << "Exception initializing EIP: " << e.what()
                                << (advice.empty() ? "" : " - ") << advice;
        return false;
    } catch (const std::exception& e) {
        Logger(LogLevel::ERROR) << "Exception initializing EIP: " << e.what();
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
