// One connection to a NATS server, as the bridge uses it: the URL (tls:// made secure),
// a 5 s connect timeout, reconnection without limit, and the client's asynchronous
// events (errors, disconnects, reconnects, close) handed to a listener.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace bridge::nats {

// What the client reports on its own callback thread. Called without any lock of the
// bridge's held; keep it short.
class ConnectionListener {
public:
    virtual ~ConnectionListener() = default;
    virtual void onAsyncError(natsStatus status, std::string_view text) = 0;
    virtual void onDisconnected() = 0;
    virtual void onReconnected() = 0;
    virtual void onClosed(std::string_view lastError) = 0;
};

class Connection {
public:
    // Connects. `verbose`: the connection lines of the bridge's start ("Connecting to NATS:
    // ...", the failing step, "Connected to NATS successfully"); otherwise only a TLS
    // failure's reason is kept for the caller. Null when it failed; `failure` then holds
    // the client's text for the status. The client reconnects it by itself, without a
    // limit on the attempts. `sendAsap`: each publish is written to the socket at once by the
    // publishing thread, instead of by the client's flusher thread, which wakes for every batch and
    // gathers for 1 ms first (two wake-ups per batch, up to 1 ms later): for connections whose
    // messages come one at a time, a few thousand a second at most.
    static std::unique_ptr<Connection> open(const std::string& url, ConnectionListener& listener,
                                            bool verbose, std::string* failure = nullptr,
                                            bool sendAsap = false);

    // Detaches the listener first: the close's own events are not reported.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&&) = delete;
    Connection& operator=(Connection&&) = delete;

    natsConnection* get() const noexcept { return connection_; }
    natsConnStatus status() const noexcept { return natsConnection_Status(connection_); }
    // Reconnection attempts of the client that got a TCP connection (successful or not:
    // the client counts before the handshake).
    uint64_t reconnects() const noexcept;
    // The server's max_payload (from its INFO).
    int64_t maxPayload() const noexcept { return natsConnection_GetMaxPayload(connection_); }
    // The client's last error on this connection: NATS_OK when there has been none since
    // the last (re)connect.
    natsStatus lastError() const noexcept;

    // Stops reporting to the listener (before the listener goes away).
    void detach() noexcept;

    struct Callbacks;  // the closure the client's threads call (Connection.cpp)

private:
    Connection(natsOptions* options, natsConnection* connection, Callbacks* callbacks,
               natsStatistics* statistics) noexcept;

    natsOptions* options_;
    natsConnection* connection_;
    Callbacks* callbacks_;  // shared with the client's callback thread; see Connection.cpp
    natsStatistics* statistics_;
};

// The client's text for a status ("" when it has none).
const char* statusText(natsStatus status) noexcept;

// One round trip to the server: a PING written after everything the client holds, and its
// PONG (natsConnection_FlushTimeout, `timeoutMs` at most). NATS_OK only when the PONG came,
// i.e. the server has read everything before the PING. The client's FlushTimeout alone
// also answers NATS_OK when it could not write the PING at all: written within the call
// into a socket the server reset (a server that died with bytes of ours unread), the write
// fails with EPIPE, and the client keeps that error only as the calling thread's last
// error ("send error: 32") while its reader has not yet seen the break. This returns that
// error instead. Call it on a thread that makes no other client calls meanwhile.
natsStatus roundTrip(natsConnection* connection, int64_t timeoutMs) noexcept;

}  // namespace bridge::nats
