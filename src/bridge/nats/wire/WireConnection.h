// One NATS connection driven by its owner's thread, with no thread of its own: the
// acknowledged delivery's connection. Publishes are written into a bounded buffer
// (HPUB with a message ID, no message object), flush() writes what the socket takes
// now, poll() reads what came and hands each message over as views into its buffer.
// Only open() blocks (on the thread that makes connections): TCP connect, the server's
// INFO, TLS when the URL asks for it or the server requires it, CONNECT, then PING until
// its PONG, each step within the time-out.
//
// The connection never reconnects by itself: once closed (the server went, a read or
// write failed, the server sent what does not parse, or `maxPingsOut` of our PINGs went
// unanswered) it stays closed, and its owner makes a new one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/nats/wire/Protocol.h"

namespace bridge::nats::wire {

class MessageSink {
public:
    virtual ~MessageSink() = default;
    // One MSG or HMSG; the views hold until the next call.
    virtual void onMessage(const ServerOp& message) = 0;
    // An -ERR after which the server keeps the connection (a permission violation).
    virtual void onServerError(std::string_view /*text*/) {}
};

class WireConnection {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::chrono::milliseconds timeout{5000};  // each server's connect, all steps
        std::string name = "morvalin";
        std::string version;
        size_t maxBuffered = size_t{8} * 1024 * 1024;  // written, not yet taken by the socket
        std::chrono::milliseconds pingInterval{2000};
        int maxPingsOut = 2;  // closed when this many PINGs wait for their PONG
        ParseLimits limits;
    };

    // The first of `servers` that takes the connection, in order. Null with `error` set
    // ("host:port: why; host:port: why") when none does.
    static std::unique_ptr<WireConnection> open(const std::vector<ServerUrl>& servers,
                                                const Options& options, std::string& error);
    ~WireConnection();
    WireConnection(const WireConnection&) = delete;
    WireConnection& operator=(const WireConnection&) = delete;
    WireConnection(WireConnection&&) = delete;
    WireConnection& operator=(WireConnection&&) = delete;

    enum class Queued : uint8_t { Ok, Full, Closed };
    // Full: the buffer is at its bound (the socket takes nothing now): try again later.
    Queued publishWithId(std::string_view subject, std::string_view reply,
                         std::string_view messageId, std::span<const uint8_t> payload);
    bool subscribe(std::string_view subject, uint64_t sid);
    void unsubscribe(uint64_t sid);

    // Writes what is buffered, as much as the socket takes without waiting.
    void flush();
    // Reads what is there without waiting: answers the server's PINGs, keeps what its
    // INFO announces, sends a PING of our own every pingInterval, hands every message
    // to `sink`. Returns false once the connection is closed.
    bool poll(Clock::time_point now, MessageSink& sink);

    [[nodiscard]] bool closed() const noexcept;
    // Why it closed, in the words of the log ("the server closed the connection").
    [[nodiscard]] const std::string& why() const noexcept;
    // What the cluster announced (INFO connect_urls, "host:port"), the latest.
    [[nodiscard]] const std::vector<std::string>& announcedServers() const noexcept;
    [[nodiscard]] const ServerUrl& server() const noexcept;
    [[nodiscard]] uint64_t maxPayload() const noexcept;
    [[nodiscard]] size_t buffered() const noexcept;

private:
    struct State;
    explicit WireConnection(std::unique_ptr<State> state) noexcept;
    void close(std::string why);

    std::unique_ptr<State> s_;
};

}  // namespace bridge::nats::wire
