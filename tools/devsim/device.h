// The simulated EtherNet/IP adapter: encapsulation sessions on TCP, Forward Open / Forward
// Close at the Connection Manager, Class 1 cyclic I/O on UDP, a line-based control interface
// on stdin/stdout. One thread, one ppoll loop.
//
// Its parts: device.cpp (sockets, the loop), options.cpp (command line), sessions.cpp
// (encapsulation on TCP), forward_open.cpp (Connection Manager checks), io.cpp (Class 1
// I/O), faults.cpp (misbehaviour on demand), control.cpp (stdin/stdout).
#pragma once

#include <netinet/in.h>

#include <sys/socket.h>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "wire.h"

namespace devsim {

struct Options {
    in_addr address{htonl(INADDR_LOOPBACK)};
    uint16_t tcpPort = 44818;
    uint16_t ioPort = 2222;
    std::optional<uint32_t> configAssembly;
    std::optional<uint32_t> o2tAssembly;
    std::optional<uint32_t> t2oAssembly;
    std::optional<uint16_t> t2oSize;  // T->O data bytes (the request's size minus 2)
    std::optional<uint16_t> o2tSize;  // O->T data bytes (the request's size minus 6)
    std::optional<uint16_t> refuse;   // extended status for every Forward Open
    std::optional<uint32_t> apiUs;    // granted API instead of the requested RPI
    bool stamped = false;             // data carries connection key and send time
    // Encapsulation inactivity timeout (TCP/IP Interface object, attribute 13): a session
    // on which nothing arrives for this long is closed; its I/O connections go on.
    std::chrono::seconds inactivityTimeout{120};  // 0: off
    bool closeSessionAfterOpen = false;           // close the session right after a Forward Open
    bool uncountedItem = false;       // echo the request's T->O socket address item, uncounted
    bool noLargeForwardOpen = false;  // answer 0x5B as an unknown service, as older devices
    // Produce T->O data only this long after each Forward Open, then fall silent while
    // the connection stays open (a flapping device); unset: for as long as it lives.
    std::optional<std::chrono::milliseconds> produceFor;
    // ListIdentity: the encapsulation UDP port (0: a free one), a broadcast address whose
    // requests are answered too, the identity, and the most a UDP reply is delayed.
    uint16_t udpPort = 44818;
    bool udpPortGiven = false;  // without --udp-port a busy 44818 turns UDP identity off
    std::optional<in_addr> broadcast;
    bool noUdpIdentity = false;  // ListIdentity on TCP only
    wire::Identity identity{1, 0x0C, 1, 1, 1, 0, 0, "morvalin-devsim", 3, 0};
    bool serialGiven = false;
    std::chrono::milliseconds identityDelay{0};
    bool identityDelayLatest = false;  // answer at the end of the window, not at random
};

// Parses the command line; on error returns nullopt and sets `error`.
std::optional<Options> parseOptions(int argc, char** argv, std::string& error);

// Owns one file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept;
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();

private:
    int fd_ = -1;
};

using Clock = std::chrono::steady_clock;

class Device {
public:
    explicit Device(Options options);
    // Binds the sockets; throws std::runtime_error with a readable reason on failure.
    void listen();
    // Prints the ready line and runs until quit, EOF on stdin or SIGTERM/SIGINT.
    int run();

private:
    struct Delayed {
        Clock::time_point due;
        std::vector<uint8_t> message;
    };
    struct Session {
        uint64_t id = 0;
        Fd fd;
        sockaddr_in peer{};
        uint32_t handle = 0;  // 0 until RegisterSession
        std::vector<uint8_t> in;
        std::vector<uint8_t> out;
        std::deque<Delayed> delayed;
        // Replies written while a Forward Open's reply is held back (`early-data`): they
        // go out after it, at holdUntil.
        std::vector<uint8_t> held;
        Clock::time_point holdUntil{};
        bool closeAfterFlush = false;
        bool keepConnections = false;  // its I/O connections outlive it (as on real devices)
        const char* closeReason = "closed";
        Clock::time_point lastActivity = Clock::now();  // last encapsulation message
    };
    struct Connection {
        uint64_t sessionId = 0;
        uint32_t o2tId = 0;
        uint32_t t2oId = 0;
        uint16_t serial = 0;
        uint16_t vendor = 0;
        uint32_t originatorSerial = 0;
        sockaddr_in destination{};
        uint16_t t2oSize = 0;    // data bytes after the CIP sequence count
        uint16_t o2tLength = 0;  // expected 0x00B1 length of O->T datagrams
        std::chrono::microseconds t2oApi{1};
        Clock::duration o2tTimeout{};
        Clock::time_point nextDue;
        Clock::time_point produceUntil = Clock::time_point::max();
        Clock::time_point lastO2T;
        uint32_t packetNumber = 0;  // of the last T->O packet sent; also its encap sequence
        bool haveO2TSequence = false;
        uint32_t lastO2TSequence = 0;
        uint64_t burstPending = 0;
        std::vector<uint8_t> scratch;
    };
    struct PendingIdentity {
        Clock::time_point due;
        sockaddr_in to{};
        std::array<uint8_t, 8> context{};
    };
    struct Stats {
        uint64_t listIdentity = 0;
        uint64_t forwardOpens = 0;
        uint64_t forwardCloses = 0;
        uint64_t refused = 0;
        uint64_t t2oSent = 0;
        uint64_t o2tReceived = 0;
        uint64_t o2tBad = 0;
        uint64_t o2tTimeouts = 0;
        Clock::duration o2tMaxGap{};  // the longest time between two O->T arrivals
        // How much later than one API after the one before each O->T packet arrived, in
        // 10 us steps (the last step: 20 ms or more).
        static constexpr size_t kLateSteps = 2001;
        static constexpr std::chrono::microseconds kLateStep{10};
        std::array<uint64_t, kLateSteps> o2tLate{};
        uint64_t o2tLateCount = 0;
    };

    // Collects T->O datagrams and sends them with sendmmsg.
    class SendBatch {
    public:
        static constexpr size_t kCapacity = 256;
        static constexpr size_t kSlotSize = wire::kIoOverhead + wire::kMaxT2oData;
        explicit SendBatch(Stats& stats);
        void setSocket(int fd) { fd_ = fd; }
        std::span<uint8_t> slot();
        void commit(size_t length, const sockaddr_in& to);
        void flush();

    private:
        Stats& stats_;
        int fd_ = -1;
        size_t count_ = 0;
        std::vector<uint8_t> buffer_;
        std::array<mmsghdr, kCapacity> messages_{};
        std::array<iovec, kCapacity> iov_{};
        std::array<sockaddr_in, kCapacity> addresses_{};
    };

    // Transport
    void acceptSessions();
    void readSession(Session& s);
    void writeSession(Session& s);
    void closeSession(uint64_t id, bool reset, const std::string& reason);
    void closeInactiveSessions(Clock::time_point now);
    void receiveDatagrams();
    static Clock::time_point arrivalTime(const msghdr& header, Clock::duration offset,
                                         Clock::time_point fallback);
    void readControl();
    // ListIdentity on UDP: reads requests from `fd`, queues the replies with their delay,
    // and sends those that are due from the unicast socket.
    void receiveIdentityRequests(int fd);
    void sendDueIdentities(Clock::time_point now);
    std::vector<uint8_t> identityReply(const std::array<uint8_t, 8>& context, uint32_t session);
    // Encapsulation and CIP
    void dispatch(Session& s, std::vector<uint8_t> message);
    void handleMessage(Session& s, const std::vector<uint8_t>& message);
    void reply(Session& s, const wire::EncapHeader& request, uint32_t status,
               wire::Bytes data = {});
    void handleSendRRData(Session& s, const wire::EncapHeader& h, wire::Bytes data);
    std::vector<uint8_t> forwardOpen(Session& s, const wire::Cpf& cpf, wire::Bytes data, bool large,
                                     bool& success);
    std::vector<uint8_t> forwardClose(wire::Bytes data);
    std::vector<uint8_t> refuseOpen(const wire::ForwardOpen& f, uint16_t extended,
                                    std::optional<uint16_t> second = std::nullopt);
    // I/O
    void produce(Clock::time_point now);
    void sendPacket(Connection& c);
    void checkTimeouts(Clock::time_point now);
    void handleO2T(wire::Bytes datagram, Clock::time_point now);
    void dropConnectionsOf(uint64_t sessionId);
    // `stream <port> <count> <api_us> <size>`: connections without a session (stream.cpp).
    void openStreams(const std::vector<std::string>& words);
    // Faults on demand
    void sendMalformed(uint64_t n);
    void sendSpoofed(uint64_t n);
    // Control interface
    void command(const std::string& line);
    // Queues one line for stdout; written as the reader makes room, so a controller that
    // reads slowly never stalls the I/O loop.
    void emit(const std::string& line);
    void flushControl(int timeoutMs);
    std::string statsJson() const;
    // The lateness (us) that `fraction` of the O->T packets did not exceed.
    uint64_t o2tLatePercentile(double fraction) const;
    Clock::time_point nextWake(Clock::time_point now) const;

    Options options_;
    Fd listener_;
    Fd udp_;
    Fd identityUdp_;   // the encapsulation port on UDP: requests and replies
    Fd broadcastUdp_;  // requests sent to the broadcast address
    std::deque<PendingIdentity> pendingIdentity_;
    bool stdinOpen_ = true;
    std::string controlBuffer_;
    std::string controlOut_;
    bool quit_ = false;
    bool paused_ = false;
    std::optional<uint16_t> refuse_;
    std::optional<uint16_t> refuseSize_;  // second additional status word of the refusal
    std::chrono::milliseconds delay_{0};
    // `early-data <n> <ms>`: each later successful Forward Open sends n T->O packets of its
    // connection at once and holds its reply back ms (a reply that lags the data).
    uint64_t earlyData_ = 0;
    std::chrono::milliseconds earlyHold_{0};
    uint64_t nextSessionId_ = 1;
    uint32_t nextHandle_ = 0x00010001;
    uint32_t nextO2TId_ = 0xD0000001;
    std::map<uint64_t, Session> sessions_;
    std::unordered_map<uint32_t, Connection> connections_;  // by O->T connection ID
    Stats stats_;
    SendBatch batch_;
};

}  // namespace devsim
