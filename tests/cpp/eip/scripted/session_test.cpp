// Both kinds of session against a scripted target on loopback: SessionInfo (blocking) and
// AsyncSession (driven by a readiness loop) reassemble the stream, fail on refusals and
// hostile replies with the same words, and bound every wait.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "AsyncSession.h"
#include "ScriptedTarget.h"
#include "SessionInfo.h"
#include "Timeouts.h"
#include "codec/Encapsulation.h"
#include "net/Epoll.h"

namespace {

using eipScanner::SessionInfo;
using eipScanner::codec::EncapsulationHeader;
using eipScanner::codec::kCommandRegisterSession;
using eipTest::Bytes;
using eipTest::Reply;
using eipTest::ScriptedTarget;

// what() of the exception the constructor throws, or "" when it succeeds.
std::string constructionError(const std::string& host, uint16_t port) {
    try {
        SessionInfo session(host, port);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

Bytes registerReply(const EncapsulationHeader& h, uint32_t status = 0) {
    return ScriptedTarget::message(kCommandRegisterSession, ScriptedTarget::kSessionHandle, status,
                                   h.senderContext, Bytes{0x01, 0x00, 0x00, 0x00});
}

TEST(SessionInfo, RegistersAndKeepsTheHandleAndPeerAddress) {
    ScriptedTarget target;
    SessionInfo session("127.0.0.1", target.tcpPort());
    EXPECT_EQ(session.getSessionHandle(), ScriptedTarget::kSessionHandle);
    EXPECT_EQ(session.getRemoteAddress(), 0x7F000001u);
    EXPECT_GE(session.getSocket(), 0);
    EXPECT_TRUE(session.checkAlive());
}

TEST(SessionInfo, ReplyDeliveredOneByteAtATimeIsReassembled) {
    ScriptedTarget target;
    target.setScript([](const EncapsulationHeader& h, std::span<const uint8_t>) {
        Reply reply;
        for (const uint8_t byte : registerReply(h)) {
            reply.chunks.push_back(Bytes{byte});
        }
        return reply;
    });
    EXPECT_EQ(constructionError("127.0.0.1", target.tcpPort()), "");
}

TEST(SessionInfo, UnaskedMessageInTheSameReadAsTheReplyIsSkipped) {
    ScriptedTarget target;
    target.setScript([](const EncapsulationHeader& h, std::span<const uint8_t>) {
        EncapsulationHeader other = h;
        other.senderContext[0] ^= 0xFF;  // a reply to somebody else's request
        Bytes both = ScriptedTarget::message(0x0004, 0, 0, other.senderContext, Bytes{});
        const Bytes mine = registerReply(h);
        both.insert(both.end(), mine.begin(), mine.end());
        return Reply{{both}};
    });
    EXPECT_EQ(constructionError("127.0.0.1", target.tcpPort()), "");
}

struct Failure {
    const char* name;
    std::function<std::optional<Reply>(const EncapsulationHeader&)> script;
    const char* message;  // a part of what()
};

class SessionInfoFailure : public ::testing::TestWithParam<Failure> {};
class AsyncSessionFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(SessionInfoFailure, ThrowsWithAPlainWordsReason) {
    ScriptedTarget target;
    const auto script = GetParam().script;
    target.setScript(
        [script](const EncapsulationHeader& h, std::span<const uint8_t>) { return script(h); });
    const std::string error = constructionError("127.0.0.1", target.tcpPort());
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

std::vector<Failure> failures() {
    return {

        Failure{"RefusedWithStatus",
                [](const EncapsulationHeader& h) { return Reply{{registerReply(h, 0x69)}}; },
                "RegisterSession refused by 127.0.0.1:"},
        Failure{"RefusedStatusIsNamed",
                [](const EncapsulationHeader& h) { return Reply{{registerReply(h, 0x69)}}; },
                "encapsulation status 0x0069 (unsupported encapsulation protocol revision)"},
        Failure{"OversizedLength",
                [](const EncapsulationHeader& h) {
                    Bytes reply = registerReply(h);
                    reply[2] = 0xFF;  // length 0xFF04: above 65511
                    reply[3] = 0xFF;
                    return Reply{{reply}};
                },
                "malformed reply from 127.0.0.1:"},
        Failure{"TruncatedThenClosed",
                [](const EncapsulationHeader& h) {
                    Bytes reply = registerReply(h);
                    reply.resize(20);
                    return Reply{{reply}, true};
                },
                "session closed by 127.0.0.1:"},
        Failure{"WrongReplyData",
                [](const EncapsulationHeader& h) {
                    Bytes reply = registerReply(h);
                    reply[24] = 0x02;  // protocol version 2
                    return Reply{{reply}};
                },
                "RegisterSession reply from 127.0.0.1:"},
        Failure{"NoSessionHandle",
                [](const EncapsulationHeader& h) {
                    return Reply{
                        {ScriptedTarget::message(kCommandRegisterSession, 0, 0, h.senderContext,
                                                 Bytes{0x01, 0x00, 0x00, 0x00})}};
                },
                "without a session handle"}};
}

INSTANTIATE_TEST_SUITE_P(Table, SessionInfoFailure, ::testing::ValuesIn(failures()),
                         [](const auto& param) { return param.param.name; });
INSTANTIATE_TEST_SUITE_P(Table, AsyncSessionFailure, ::testing::ValuesIn(failures()),
                         [](const auto& param) { return param.param.name; });

TEST(SessionInfo, SilentTargetTimesOutWithinTheReplyTimeout) {
    ScriptedTarget target;
    target.setScript(
        [](const EncapsulationHeader&, std::span<const uint8_t>) { return std::nullopt; });
    const auto start = std::chrono::steady_clock::now();
    const std::string error = constructionError("127.0.0.1", target.tcpPort());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_NE(error.find("no RegisterSession reply from 127.0.0.1:"), std::string::npos) << error;
    EXPECT_LT(waited, std::chrono::seconds(10));  // bounded (liveness, not speed)
}

TEST(SessionInfo, ConnectionRefusedAndUnknownNamesSayWhatHappened) {
    const testsupport::ClosedTcpPort closed;  // bound for the whole test, never listening
    EXPECT_NE(constructionError("127.0.0.1", closed.port()).find("connection refused"),
              std::string::npos);
    const std::string unknown = constructionError("no-such-host.invalid", 44818);
    EXPECT_NE(unknown.find("host name 'no-such-host.invalid' not resolved"), std::string::npos)
        << unknown;
}

TEST(SessionInfo, ConnectToAFullListenQueueTimesOutWithinTheConnectTimeout) {
    // A listener that never accepts, its queue filled: further SYNs go unanswered.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr generic{};
    std::memcpy(&generic, &address, sizeof address);
    ASSERT_EQ(::bind(listener, &generic, sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof generic;
    ::getsockname(listener, &generic, &length);
    std::memcpy(&address, &generic, sizeof address);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        (void)::connect(fillers.back(), &generic, sizeof address);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string error = constructionError("127.0.0.1", ntohs(address.sin_port));
    EXPECT_NE(error.find("timed out after 3000 ms"), std::string::npos) << error;
    for (const int fd : fillers) {
        ::close(fd);
    }
    ::close(listener);
}

TEST(SessionInfo, PeerClosingTheSessionIsSeenAndTheNextRequestRegistersANewOne) {
    ScriptedTarget target;
    SessionInfo session("127.0.0.1", target.tcpPort());
    target.dropSession(false);
    bool alive = true;
    for (int i = 0; i < 200 && alive; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        alive = session.checkAlive();
    }
    EXPECT_FALSE(alive);
    EXPECT_EQ(session.getSocket(), -1);
    EXPECT_EQ(session.keepAlive(std::chrono::steady_clock::now()),
              std::chrono::steady_clock::time_point::max());
    // A Forward Close after the device closed an idle session needs a session again.
    const int before = target.requestCount();
    const auto registerData = eipScanner::codec::encodeRegisterSessionData();
    EXPECT_NO_THROW((void)session.sendRequest(kCommandRegisterSession, registerData));
    EXPECT_EQ(target.requestCount(), before + 2);  // RegisterSession first, then the request
    EXPECT_GE(session.getSocket(), 0);
    EXPECT_TRUE(session.checkAlive());
}

TEST(SessionInfo, AnIdleSessionSendsANopAndABusyOneDoesNot) {
    // Declared before the target: its thread runs the script until the target is gone.
    std::atomic<int> nops{0};
    std::atomic<uint32_t> nopHandle{0};
    ScriptedTarget target;
    target.setScript([&](const EncapsulationHeader& h, std::span<const uint8_t> d) {
        if (h.command == eipScanner::codec::kCommandNop) {
            ++nops;
            nopHandle = h.sessionHandle;
        }
        return target.defaultReply(h, d);
    });
    SessionInfo session("127.0.0.1", target.tcpPort());
    const auto now = std::chrono::steady_clock::now();
    // Just registered: not idle yet.
    EXPECT_LE(session.keepAlive(now), now + SessionInfo::kKeepAlivePeriod);
    // Idle for a whole period: one NOP, and the next one a period later.
    const auto later = now + SessionInfo::kKeepAlivePeriod + std::chrono::milliseconds(1);
    EXPECT_EQ(session.keepAlive(later), later + SessionInfo::kKeepAlivePeriod);
    EXPECT_EQ(session.keepAlive(later), later + SessionInfo::kKeepAlivePeriod);
    for (int i = 0; i < 200 && nops.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(nops.load(), 1);
    EXPECT_EQ(nopHandle.load(), ScriptedTarget::kSessionHandle);
    EXPECT_TRUE(session.checkAlive());  // a NOP has no reply, and none is waited for
}

// ---- AsyncSession ------------------------------------------------------------------------

using eipScanner::AsyncSession;
using Event = AsyncSession::Event;
using eipScanner::net::Clock;
using namespace std::chrono_literals;

// Runs `session` the way a servicing thread does (epoll on its socket, onTime at its
// deadline) until it reports an event, or for `bound`. Also records the longest call.
struct Driver {
    eipScanner::net::Epoll epoll;
    int watched = -1;
    Clock::duration longestCall{};

    Event drive(AsyncSession& session, Clock::duration bound = 10s) {
        const auto end = Clock::now() + bound;
        while (Clock::now() < end) {
            if (session.fd() != watched) {
                epoll.remove(watched);
                watched = session.fd();
                if (watched >= 0) {
                    epoll.add(watched, session.events(), 1);
                }
            } else if (watched >= 0) {
                epoll.modify(watched, session.events(), 1);
            }
            const auto wake = std::min(session.deadline(), end);
            const auto ready = epoll.wait(wake - Clock::now());
            const auto start = Clock::now();
            Event event = ready.empty() ? Event::none : session.onReady(ready[0].events, start);
            if (event == Event::none && Clock::now() >= session.deadline()) {
                event = session.onTime(Clock::now());
            }
            longestCall = std::max(longestCall, Clock::now() - start);
            if (event != Event::none) {
                return event;
            }
        }
        return Event::none;
    }
};

std::string asyncFailure(uint16_t port) {
    AsyncSession session({0x7F000001}, port, Clock::now());
    Driver driver;
    const Event event = driver.drive(session);
    return event == Event::failed ? session.failure() : "";
}

TEST_P(AsyncSessionFailure, FailsWithTheSameWordsAsSessionInfo) {
    ScriptedTarget target;
    const auto script = GetParam().script;
    target.setScript(
        [script](const EncapsulationHeader& h, std::span<const uint8_t>) { return script(h); });
    const std::string error = asyncFailure(target.tcpPort());
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

TEST(AsyncSession, RegistersAndCarriesOneRequestAtATime) {
    ScriptedTarget target;
    target.setScript([](const EncapsulationHeader& h, std::span<const uint8_t>) {
        Reply reply;  // a byte at a time: reassembled from many reads
        for (const uint8_t byte : registerReply(h)) {
            reply.chunks.push_back(Bytes{byte});
        }
        return reply;
    });
    AsyncSession session({0x7F000001}, target.tcpPort(), Clock::now());
    Driver driver;
    ASSERT_EQ(driver.drive(session), Event::registered);
    EXPECT_EQ(session.sessionHandle(), ScriptedTarget::kSessionHandle);
    EXPECT_EQ(session.remoteAddress(), 0x7F000001U);
    EXPECT_TRUE(session.idle());

    target.setScript([](const EncapsulationHeader& h, std::span<const uint8_t> d) {
        return Reply{{ScriptedTarget::message(h.command, ScriptedTarget::kSessionHandle, 0,
                                              h.senderContext, Bytes(d.begin(), d.end()))}};
    });
    const Bytes data{1, 2, 3};
    ASSERT_TRUE(session.request(eipScanner::codec::kCommandSendRRData, data, Clock::now()));
    EXPECT_FALSE(session.idle());
    EXPECT_THROW(session.request(eipScanner::codec::kCommandSendRRData, data, Clock::now()),
                 std::logic_error);
    ASSERT_EQ(driver.drive(session), Event::replied);
    EXPECT_EQ(Bytes(session.replyData().begin(), session.replyData().end()), data);
    EXPECT_TRUE(session.idle());
}

TEST(AsyncSession, ARefusedConnectionAndANextAddressThatAnswers) {
    const testsupport::ClosedTcpPort closed;
    EXPECT_EQ(
        asyncFailure(closed.port()),
        "cannot connect to 127.0.0.1:" + std::to_string(closed.port()) + ": connection refused");
    // The first address refuses, the second (same port on another loopback address) is
    // the target's: the session moves on within the connect time-out.
    ScriptedTarget target;
    AsyncSession session({0x7F000001 + 0x00030000, 0x7F000001}, target.tcpPort(), Clock::now());
    Driver driver;
    EXPECT_EQ(driver.drive(session), Event::registered);
}

TEST(AsyncSession, ASilentTargetFailsAtTheReplyTimeOutWithoutEverBlocking) {
    ScriptedTarget target;
    target.setScript(
        [](const EncapsulationHeader&, std::span<const uint8_t>) { return std::nullopt; });
    AsyncSession session({0x7F000001}, target.tcpPort(), Clock::now());
    Driver driver;
    const auto start = Clock::now();
    ASSERT_EQ(driver.drive(session), Event::failed);
    EXPECT_GE(Clock::now() - start, 2900ms);
    EXPECT_NE(session.failure().find("no RegisterSession reply from 127.0.0.1:"), std::string::npos)
        << session.failure();
    EXPECT_NE(session.failure().find("within 3000 ms"), std::string::npos);
    EXPECT_LT(driver.longestCall, 50ms);
    EXPECT_EQ(session.fd(), -1);
}

TEST(AsyncSession, ARequestWithoutAReplyFailsButTheSessionStaysForTheNext) {
    std::atomic<bool> answer{false};
    ScriptedTarget target;
    target.setScript([&](const EncapsulationHeader& h, std::span<const uint8_t> d) {
        if (h.command == eipScanner::codec::kCommandSendRRData && !answer.load()) {
            return std::optional<Reply>();
        }
        return target.defaultReply(h, d);
    });
    AsyncSession session({0x7F000001}, target.tcpPort(), Clock::now());
    Driver driver;
    ASSERT_EQ(driver.drive(session), Event::registered);
    const Bytes data{9};
    ASSERT_TRUE(session.request(eipScanner::codec::kCommandSendRRData, data, Clock::now()));
    const auto sent = Clock::now();
    // As a servicing thread sees it when the reply deadline passes.
    EXPECT_EQ(session.onTime(sent + eipScanner::kReplyTimeout), Event::failed);
    EXPECT_NE(session.failure().find("no SendRRData reply from 127.0.0.1:"), std::string::npos);
    EXPECT_TRUE(session.idle());
    EXPECT_GE(session.fd(), 0);
}

TEST(AsyncSession, AnIdleSessionSendsANopAndNoticesThePeerClosingIt) {
    std::atomic<int> nops{0};
    ScriptedTarget target;
    target.setScript([&](const EncapsulationHeader& h, std::span<const uint8_t> d) {
        if (h.command == eipScanner::codec::kCommandNop) {
            ++nops;
        }
        return target.defaultReply(h, d);
    });
    AsyncSession session({0x7F000001}, target.tcpPort(), Clock::now());
    Driver driver;
    ASSERT_EQ(driver.drive(session), Event::registered);
    EXPECT_LE(session.deadline(), Clock::now() + SessionInfo::kKeepAlivePeriod);
    // Idle for the keep-alive period: one NOP (driven by the deadline, as a loop would).
    EXPECT_EQ(driver.drive(session, SessionInfo::kKeepAlivePeriod + 200ms), Event::none);
    for (int i = 0; i < 200 && nops.load() == 0; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(nops.load(), 1);
    target.dropSession(false);
    EXPECT_EQ(driver.drive(session), Event::closed);
    EXPECT_EQ(session.deadline(), Clock::time_point::max());
    EXPECT_FALSE(session.registered());
}

}  // namespace
