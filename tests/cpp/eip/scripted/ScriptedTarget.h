// A scripted EtherNet/IP target on loopback for library tests: it accepts sessions on an
// ephemeral TCP port and answers each encapsulation request with whatever the test's
// script returns (good replies by default, or hand-built broken bytes), written in the
// pieces the script chooses. It also owns a UDP socket for O->T datagrams.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "codec/Encapsulation.h"
#include "codec/ForwardOpen.h"

namespace eipTest {

using Bytes = std::vector<uint8_t>;

// What the target writes back: chunks sent one by one with a pause between them.
struct Reply {
    std::vector<Bytes> chunks;
    bool closeAfter = false;
};

class ScriptedTarget {
public:
    using Script = std::function<std::optional<Reply>(const eipScanner::codec::EncapsulationHeader&,
                                                      std::span<const uint8_t> data)>;

    ScriptedTarget();
    ~ScriptedTarget();
    ScriptedTarget(const ScriptedTarget&) = delete;
    ScriptedTarget& operator=(const ScriptedTarget&) = delete;

    [[nodiscard]] uint16_t tcpPort() const { return tcpPort_; }
    [[nodiscard]] uint16_t udpPort() const { return udpPort_; }

    // Replaces the script; nullopt from the script means "do not answer".
    void setScript(Script script);
    // The default answers: RegisterSession, Forward Open (success with an O->T socket
    // address item naming udpPort()), Forward Close (success).
    std::optional<Reply> defaultReply(const eipScanner::codec::EncapsulationHeader& header,
                                      std::span<const uint8_t> data);

    // Every Forward Open / Forward Close request received, decoded.
    std::vector<eipScanner::codec::ForwardOpenRequest> forwardOpens();
    // The T->O socket address item of each Forward Open, if it had one.
    std::vector<std::optional<eipScanner::codec::SocketAddress>> t2oAddresses();
    std::vector<eipScanner::codec::ForwardCloseRequest> forwardCloses();
    // Requests of any command received so far.
    [[nodiscard]] int requestCount() const { return requests_.load(); }
    // Closes (or resets) the accepted TCP connection.
    void dropSession(bool reset);

    // The next O->T datagram on udpPort(), or nullopt after `timeout`.
    std::optional<Bytes> receiveOtoT(std::chrono::milliseconds timeout);
    // Sends a datagram from `sourceAddress` (e.g. 127.0.0.1 or 127.0.0.3) to 127.0.0.1:port.
    static void sendFrom(uint32_t sourceAddress, uint16_t port, std::span<const uint8_t> datagram);

    // Builders for replies.
    static Bytes message(uint16_t command, uint32_t handle, uint32_t status,
                         const eipScanner::codec::SenderContext& context,
                         std::span<const uint8_t> data);
    static Bytes sendRRDataReply(std::span<const uint8_t> cpf);
    static Bytes forwardOpenSuccess(const eipScanner::codec::ForwardOpenRequest& request,
                                    uint32_t o2tId, uint32_t api, uint16_t o2tPort);

    static constexpr uint32_t kSessionHandle = 0x0A0B0C0D;
    static constexpr uint32_t kOtoTConnectionId = 0xD0000001;

private:
    void run();
    void serve(int client);

    int listener_ = -1;
    int udp_ = -1;
    uint16_t tcpPort_ = 0;
    uint16_t udpPort_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::atomic<int> client_{-1};
    std::mutex mutex_;  // guards script_ and the request lists
    Script script_;
    std::vector<eipScanner::codec::ForwardOpenRequest> forwardOpens_;
    std::vector<std::optional<eipScanner::codec::SocketAddress>> t2oAddresses_;
    std::vector<eipScanner::codec::ForwardCloseRequest> forwardCloses_;
    std::thread thread_;
};

// A UDP port that was free a moment ago.
using testsupport::freeUdpPort;

}  // namespace eipTest
