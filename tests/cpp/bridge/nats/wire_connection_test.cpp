// The delivery's own NATS connection: against a real nats-server (credentials, publish
// and receive, the server going away) and against a scripted peer on loopback that
// misbehaves the ways a broken or hostile server can (silence, a message beyond the
// bound, no TLS where the URL asks for it).
#include "bridge/nats/wire/WireConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NatsServer.h"
#include "net/Fd.h"

namespace {

using bridge::nats::wire::MessageSink;
using bridge::nats::wire::parseServerUrl;
using bridge::nats::wire::ServerOp;
using bridge::nats::wire::ServerUrl;
using bridge::nats::wire::WireConnection;
using eipScanner::net::Fd;
using namespace std::chrono_literals;

std::vector<ServerUrl> urls(const std::string& text) {
    std::string error;
    const auto parsed = parseServerUrl(text, error);
    EXPECT_TRUE(parsed) << error;
    return parsed ? std::vector<ServerUrl>{*parsed} : std::vector<ServerUrl>{};
}

struct Collect final : MessageSink {
    std::vector<std::string> subjects, headers, payloads;
    void onMessage(const ServerOp& m) override {
        subjects.emplace_back(m.subject);
        headers.emplace_back(m.headers);
        payloads.emplace_back(m.payload);
    }
};

// Polls until the connection closes or `limit` passes; true when it closed.
bool pollUntilClosed(WireConnection& c, std::chrono::milliseconds limit) {
    Collect ignored;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (!c.poll(std::chrono::steady_clock::now(), ignored)) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// A peer on 127.0.0.1 that greets with `info`, answers the handshake's PING, and then
// does what `after` says: "silent" (reads, answers nothing), "oversize" (a MSG larger
// than any bound), or nothing at all when `info` offers no TLS to a tls:// client.
class ScriptedPeer {
public:
    ScriptedPeer(std::string info, std::string after)
        : info_(std::move(info)), after_(std::move(after)) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(listener_.get(), 1) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedPeer() {
        stop_ = true;
        thread_.join();
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;
    ScriptedPeer(ScriptedPeer&&) = delete;
    ScriptedPeer& operator=(ScriptedPeer&&) = delete;

    std::string url(const char* scheme = "nats") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }
    // What the client sent, and how many PINGs after the handshake's.
    std::string received() const {
        const std::lock_guard lock(mutex_);
        return received_;
    }
    size_t laterPings() const {
        const std::string r = received();
        size_t n = 0;
        for (size_t at = r.find("PING\r\n"); at != std::string::npos;
             at = r.find("PING\r\n", at + 1)) {
            ++n;
        }
        return n == 0 ? 0 : n - 1;
    }

private:
    void run() {
        pollfd p{listener_.get(), POLLIN, 0};
        while (!stop_ && ::poll(&p, 1, 20) <= 0) {
        }
        if (stop_) {
            return;
        }
        const Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        const std::string greeting = "INFO " + info_ + "\r\n";
        (void)::send(client.get(), greeting.data(), greeting.size(), MSG_NOSIGNAL);
        bool answered = false;
        while (!stop_) {
            pollfd c{client.get(), POLLIN, 0};
            if (::poll(&c, 1, 20) <= 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            {
                const std::lock_guard lock(mutex_);
                received_.append(buffer, static_cast<size_t>(n));
            }
            if (!answered && received().find("PING\r\n") != std::string::npos) {
                answered = true;
                std::string reply = "PONG\r\n";
                if (after_ == "oversize") {
                    reply += "MSG _INBOX.x.1.0 1 1000000\r\n";
                }
                (void)::send(client.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
    }

    const std::string info_;
    const std::string after_;
    Fd listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string received_;
    std::thread thread_;
};

constexpr const char* kPlainInfo = R"({"server_id":"peer","headers":true,"max_payload":1048576})";

TEST(WireConnection, ClosesWhenTheServerAnswersNoPings) {
    ScriptedPeer peer(kPlainInfo, "silent");
    WireConnection::Options o;
    o.pingInterval = 50ms;
    o.maxPingsOut = 2;
    std::string error;
    auto c = WireConnection::open(urls(peer.url()), o, error);
    ASSERT_TRUE(c) << error;
    ASSERT_TRUE(pollUntilClosed(*c, 5s));
    EXPECT_EQ(c->why(), "the server answered none of 2 PINGs in 100 ms");
    EXPECT_EQ(peer.laterPings(), 2U);  // it waited for both
}

TEST(WireConnection, ClosesOnAMessageBeyondItsBound) {
    ScriptedPeer peer(kPlainInfo, "oversize");
    std::string error;
    auto c = WireConnection::open(urls(peer.url()), WireConnection::Options{}, error);
    ASSERT_TRUE(c) << error;
    ASSERT_TRUE(pollUntilClosed(*c, 5s));
    EXPECT_EQ(c->why(), "the server sent a message larger than this connection takes");
}

TEST(WireConnection, RefusesAServerWithoutTlsWhenTheUrlAsksForItBeforeSendingAnything) {
    ScriptedPeer peer(kPlainInfo, "silent");
    std::string error;
    auto c = WireConnection::open(urls(peer.url("tls")), WireConnection::Options{}, error);
    EXPECT_FALSE(c);
    EXPECT_NE(error.find("the server does not offer TLS"), std::string::npos) << error;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(peer.received(), "");
}

TEST(WireConnection, RefusesAServerWithoutHeaders) {
    ScriptedPeer peer(R"({"server_id":"old","max_payload":1048576})", "silent");
    std::string error;
    EXPECT_FALSE(WireConnection::open(urls(peer.url()), WireConnection::Options{}, error));
    EXPECT_NE(error.find("does not take message headers"), std::string::npos) << error;
}

TEST(WireConnection, AuthenticatesPublishesReceivesAndSeesTheServerGo) {
    testsupport::NatsServer server(
        {}, R"(authorization { users = [ { user: "plant", password: "pw\"q" } ] })");
    const std::string where = "127.0.0.1:" + std::to_string(server.port());
    std::string error;
    EXPECT_FALSE(WireConnection::open(urls("nats://plant:wrong@" + where), {}, error));
    EXPECT_NE(error.find("Authorization Violation"), std::string::npos) << error;
    EXPECT_EQ(error.find("wrong"), std::string::npos) << "no secret in the error";

    auto c = WireConnection::open(urls("nats://plant:pw\"q@" + where), {}, error);
    ASSERT_TRUE(c) << error;
    ASSERT_TRUE(c->subscribe("t.*", 1));
    const std::vector<uint8_t> payload = {'a', 0, '\r', '\n', 'z'};
    ASSERT_EQ(c->publishWithId("t.one", "r.1", "id-1", payload), WireConnection::Queued::Ok);
    Collect got;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (got.payloads.empty() && std::chrono::steady_clock::now() < end) {
        ASSERT_TRUE(c->poll(std::chrono::steady_clock::now(), got)) << c->why();
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(got.payloads.size(), 1U);
    EXPECT_EQ(got.subjects[0], "t.one");
    EXPECT_EQ(got.headers[0], "NATS/1.0\r\nNats-Msg-Id: id-1\r\n\r\n");
    EXPECT_EQ(got.payloads[0], std::string("a\0\r\nz", 5));

    server.kill();
    ASSERT_TRUE(pollUntilClosed(*c, 5s));
    EXPECT_EQ(c->why(), "the server closed the connection");
    EXPECT_EQ(c->publishWithId("t.one", "r.2", "id-2", payload), WireConnection::Queued::Closed);
}

}  // namespace
